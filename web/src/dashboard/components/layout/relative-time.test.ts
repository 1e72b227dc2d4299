import { describe, expect, it } from "vitest";

import { relativeTime } from "./relative-time";

describe("relativeTime", () => {
  it.each([
    [-5_000, "agora"],
    [59_999, "agora"],
    [60_000, "há 1 min"],
    [3_599_999, "há 59 min"],
    [3_600_000, "há 1 h"],
    [86_399_999, "há 23 h"],
    [86_400_000, "ontem"],
    [172_799_999, "ontem"],
    [172_800_000, "há 2 dias"],
  ])("%i ms ago reads %s", (elapsed, text) => {
    const now = 1_800_000_000_000;
    expect(relativeTime(now - elapsed, now)).toBe(text);
  });
});
