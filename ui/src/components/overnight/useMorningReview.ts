import { useCallback, useRef } from "react";
import type { MorningBrief, MorningBriefItem } from "../../types/records";
import { markMorningItemReviewed, reopenMorningItem } from "../../commands";
import type { Language } from "../../lib/i18n";
import { reviewPlanId } from "../../lib/morning";

// Records or reopens a review; the core's answer replaces the brief whenever it arrives.
export function useMorningReview(
  brief: MorningBrief | null, setBrief: (brief: MorningBrief) => void, language: Language,
) {
  const current = useRef({ brief, language });
  current.current = { brief, language };

  const markReviewed = useCallback(async (item: MorningBriefItem) => {
    const { brief: shown, language: now } = current.current;
    reviewPlanId(shown, false, now);
    setBrief(await markMorningItemReviewed(shown as MorningBrief, item.draft_id, item.evidence_fingerprint, now));
  }, [setBrief]);

  const reopen = useCallback(async (item: MorningBriefItem) => {
    const { brief: shown, language: now } = current.current;
    reviewPlanId(shown, true, now);
    setBrief(await reopenMorningItem(shown as MorningBrief, item.draft_id, now));
  }, [setBrief]);

  return { markReviewed, reopen };
}
