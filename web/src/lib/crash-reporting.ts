/**
 * The page-side crash-reporting start. Crash reports are sent by the core alone, so the pages
 * only take note of the consent.
 */
export function startCrashReporting(consent: boolean): void {
  void consent;
}
