import { describe, expect, it } from "vitest";

import { dayLabel, fmtCount, fmtInt } from "./format";

describe("history number forms", () => {
  it.each([
    [999, "999"],
    [1000, "1K"],
    [1500, "1,5K"],
    [26_500, "26,5K"],
    [999_999, "1000K"],
    [1_000_000, "1M"],
    [1_240_000, "1,2M"],
    [13, "13"],
    [Number.NaN, "—"],
  ])("count %d → %s", (value, text) => expect(fmtCount(value)).toBe(text));

  it.each([
    [131.5, "132"],
    [1234.4, "1.234"],
    [null, "—"],
  ])("whole %s → %s", (value, text) => expect(fmtInt(value)).toBe(text));

  it("labels today, yesterday and older days by the local calendar", () => {
    const now = new Date(2026, 2, 7, 0, 30);
    expect(dayLabel(new Date(2026, 2, 7, 0, 1).getTime(), now)).toBe("HOJE");
    expect(dayLabel(new Date(2026, 2, 6, 23, 59).getTime(), now)).toBe("ONTEM");
    expect(dayLabel(new Date(2026, 2, 5, 9, 0).getTime(), now)).toBe("5 DE MARÇO DE 2026");
  });
});
