import { createContext, useContext } from "react";
import type { Language } from "../../lib/i18n";

// The overnight view publishes its language once; every panel inside picks its texts by it.
export const OvernightLanguage = createContext<Language>("ko");

export function useOvernightLanguage(): Language {
  return useContext(OvernightLanguage);
}
