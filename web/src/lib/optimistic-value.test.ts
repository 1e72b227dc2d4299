import { describe, expect, it } from "vitest";

import { OptimisticValue } from "./optimistic-value";

// Two requests, "a" then "b", over a stored "x": every order of their answers.
describe("two overlapping requests", () => {
  type Step = ["a" | "b", "ok" | "fail"];
  it.each<[string, Step[], string]>([
    ["the older fails after the newer succeeded", [["b", "ok"], ["a", "fail"]], "b"],
    ["the older fails first, the newer succeeds", [["a", "fail"], ["b", "ok"]], "b"],
    ["the newer fails, the older succeeds after", [["b", "fail"], ["a", "ok"]], "a"],
    ["the older succeeds, the newer fails after", [["a", "ok"], ["b", "fail"]], "a"],
    ["both fail, newer first", [["b", "fail"], ["a", "fail"]], "x"],
    ["both fail, older first", [["a", "fail"], ["b", "fail"]], "x"],
    ["both succeed, newer first", [["b", "ok"], ["a", "ok"]], "b"],
    ["both succeed, older first", [["a", "ok"], ["b", "ok"]], "b"],
  ])("%s: shows %s", (_, steps, shown) => {
    const value = new OptimisticValue("x");
    const ids = { a: value.begin("a"), b: value.begin("b") };
    expect(value.current).toBe("b");
    for (const [who, outcome] of steps) {
      if (outcome === "ok") value.succeed(ids[who]);
      else value.fail(ids[who]);
    }
    expect(value.current).toBe(shown);
  });

  it("while the newer is under way, the older's failure changes nothing shown", () => {
    const value = new OptimisticValue("x");
    const a = value.begin("a");
    value.begin("b");
    expect(value.fail(a)).toBe("b");
  });

  it("the first read's answer counts only while no request has been made", () => {
    const fresh = new OptimisticValue("x");
    expect(fresh.loaded("y")).toBe("y");
    const a = fresh.begin("a");
    expect(fresh.fail(a)).toBe("y");

    const late = new OptimisticValue("x");
    const b = late.begin("b");
    late.succeed(b);
    // Sent before the change, answered after it: the change is newer.
    expect(late.loaded("y")).toBe("b");
  });
});
