import { useCallback, useRef } from "react";
import type { MorningBrief, MorningBriefItem } from "../../types/records";
import { markMorningItemReviewed, reopenMorningItem } from "../../commands";
import type { Language } from "../../lib/i18n";
import { reviewableBrief } from "../../lib/morning";

// Records or reopens a review; the core's answer replaces the brief whenever it arrives.
export function useMorningReview(
  brief: MorningBrief | null, setBrief: (brief: MorningBrief) => void, language: Language,
) {
  const current = useRef({ brief, language });
  current.current = { brief, language };

  const markReviewed = useCallback(async (item: MorningBriefItem) => {
    const { brief: shown, language: speaking } = current.current;
    const target = reviewableBrief(shown, false, speaking);
    setBrief(await markMorningItemReviewed(target, item, speaking));
  }, [setBrief]);

  const reopen = useCallback(async (item: MorningBriefItem) => {
    const { brief: shown, language: speaking } = current.current;
    const target = reviewableBrief(shown, true, speaking);
    setBrief(await reopenMorningItem(target, item, speaking));
  }, [setBrief]);

  return { markReviewed, reopen };
}
