import { useCallback, useRef } from "react";
import type { MorningBrief, MorningBriefItem } from "../../types/records";
import { markMorningItemReviewed, reopenMorningItem } from "../../commands";
import type { Language } from "../../lib/i18n";
import { reviewableBrief } from "../../lib/morning";
import { viewChanges, type ViewChange } from "../../lib/viewChanges";

// Records or reopens a review; the core's answer replaces the brief whenever it arrives, and every
// other view that shows the item reads again. A refused action reads the brief again too: the views
// then show what is stored, whatever the refusal left.
export function useMorningReview(
  brief: MorningBrief | null, showAnswer: (brief: MorningBrief) => void, language: Language,
) {
  const current = useRef({ brief, language });
  current.current = { brief, language };

  const record = useCallback(async (
    item: MorningBriefItem, reopening: boolean,
    call: (brief: MorningBrief, item: MorningBriefItem, language: Language) => Promise<MorningBrief>,
  ) => {
    const { brief: shown, language: speaking } = current.current;
    const target = reviewableBrief(shown, reopening, speaking);
    const change: ViewChange = reopening ? "item_reopened" : "item_reviewed";
    let answer: MorningBrief;
    try {
      answer = await call(target, item, speaking);
    } catch (failure) {
      viewChanges.announce(change);
      throw failure;
    }
    showAnswer(answer);
    viewChanges.announce(change, ["brief"]);
  }, [showAnswer]);

  const markReviewed = useCallback((item: MorningBriefItem) => record(item, false, markMorningItemReviewed), [record]);
  const reopen = useCallback((item: MorningBriefItem) => record(item, true, reopenMorningItem), [record]);

  return { markReviewed, reopen };
}
