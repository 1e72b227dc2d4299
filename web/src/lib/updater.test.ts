import { afterEach, describe, expect, it } from "vitest";

import { flush, useMockHost } from "../test-support";
import { bellState, hasOffer, initUpdateMirror, listenForToastRequests, requestDashboardToast, resetUpdateMirror, useUpdateStore, type UpdatePhase } from "./updater";

afterEach(resetUpdateMirror);

async function mirror(status: { ok: unknown } | { err: string } | { pending: true } = { ok: { installing: false, version: null, found_at: null } }) {
  const host = useMockHost({ label: "main", answers: { updater_status: status } });
  initUpdateMirror();
  await flush();
  const pick = () => {
    const { phase, version, percent, message, foundAt } = useUpdateStore.getState();
    return { phase, version, percent, message, foundAt };
  };
  return { host, pick };
}

describe("update mirror", () => {
  it("follows the events: offer, download, failure and retry, withdrawal", async () => {
    const { host, pick } = await mirror();
    host.emit("updater:available", { version: "1.2.0", found_at: 1000 });
    expect(pick()).toEqual({ phase: "available", version: "1.2.0", percent: null, message: null, foundAt: 1000 });
    host.emit("updater:progress", { percent: null });
    host.emit("updater:progress", { percent: 40 });
    expect(pick()).toMatchObject({ phase: "installing", percent: 40 });
    host.emit("updater:error", { message: "signature mismatch" });
    host.emit("updater:available", { version: "1.2.0", found_at: 1000 });
    expect(pick()).toEqual({ phase: "available", version: "1.2.0", percent: 40, message: "signature mismatch", foundAt: 1000 });
    host.emit("updater:progress", { percent: 0 });
    expect(pick().message).toBeNull();
    host.emit("updater:ready");
    expect(pick()).toMatchObject({ phase: "restarting", percent: 100 });
    host.emit("updater:up-to-date");
    expect(pick()).toMatchObject({ phase: "up-to-date", version: "1.2.0", foundAt: null, message: null });
  });

  it("ignores malformed offers and progress; a malformed failure reads unknown", async () => {
    const { host, pick } = await mirror();
    host.emit("updater:available", { version: 3, found_at: 1 });
    host.emit("updater:available", { version: "1", found_at: -1 });
    host.emit("updater:progress", { percent: "5" });
    expect(pick().phase).toBe("idle");
    host.emit("updater:error", {});
    expect(pick()).toMatchObject({ phase: "error", message: "unknown" });
  });

  it.each([
    ["an offer held", { installing: false, version: "2.0.0", found_at: 5 }, { phase: "available", version: "2.0.0", foundAt: 5 }],
    ["a download running", { installing: true, version: "2.0.0", found_at: 5 }, { phase: "installing", version: "2.0.0", percent: null }],
    ["nothing", { installing: false, version: null, found_at: null }, { phase: "idle" }],
    ["a malformed reply", { installing: "yes" }, { phase: "idle" }],
  ])("the status query at start: %s", async (_, reply, wanted) => {
    const { pick } = await mirror({ ok: reply });
    expect(pick()).toMatchObject(wanted);
  });

  it("an event that landed before the status reply wins; a second start adds no listeners", async () => {
    const host = useMockHost({ label: "main", answers: { updater_status: { ok: { installing: false, version: "1.0.0", found_at: 1 }, delayMs: 20 } } });
    initUpdateMirror();
    initUpdateMirror();
    await flush();
    host.emit("updater:up-to-date");
    await new Promise((r) => setTimeout(r, 40));
    expect(useUpdateStore.getState().phase).toBe("up-to-date");
    expect(host.listening()["updater:available"]).toBe(1);
    expect(host.calls.filter((c) => c.command === "updater_status")).toHaveLength(1);
  });

  it("the pill's request reaches the dashboard only and brings its card back", async () => {
    const host = useMockHost({ label: "dashboard", answers: { "plugin:event|emit_to": { ok: null } } });
    listenForToastRequests();
    await flush();
    useUpdateStore.getState().dismiss();
    requestDashboardToast();
    expect(host.calls.at(-1)).toMatchObject({ command: "plugin:event|emit_to", args: { target: "dashboard", event: "updater:show-toast", payload: {} } });
    host.emit("updater:show-toast", {});
    expect(useUpdateStore.getState().dismissed).toBe(false);
  });
});

describe("offer and bell views", () => {
  it.each([
    ["idle", false],
    ["available", true],
    ["installing", true],
    ["restarting", true],
    ["up-to-date", false],
    ["error", false],
  ] as [UpdatePhase, boolean][])("hasOffer(%s) = %s", (phase, offer) => expect(hasOffer(phase)).toBe(offer));

  const base = { phase: "available" as UpdatePhase, version: "1.2.0", foundAt: 10, dismissed: false, seenVersion: null as string | null };
  it.each([
    ["an offer, card shown", base, { notice: { version: "1.2.0", foundAt: 10 }, unseen: false }],
    ["card dismissed, not seen", { ...base, dismissed: true }, { notice: { version: "1.2.0", foundAt: 10 }, unseen: true }],
    ["dismissed and seen", { ...base, dismissed: true, seenVersion: "1.2.0" }, { notice: { version: "1.2.0", foundAt: 10 }, unseen: false }],
    ["another version seen before", { ...base, dismissed: true, seenVersion: "1.1.0" }, { notice: { version: "1.2.0", foundAt: 10 }, unseen: true }],
    ["a failed check keeps the offer", { ...base, phase: "error" as UpdatePhase }, { notice: { version: "1.2.0", foundAt: 10 }, unseen: false }],
    ["withdrawn", { ...base, phase: "up-to-date" as UpdatePhase }, { notice: null, unseen: false }],
    ["no time", { ...base, foundAt: null }, { notice: null, unseen: false }],
  ])("bellState: %s", (_, input, wanted) => expect(bellState(input)).toEqual(wanted));

  it("markSeen takes the current version", async () => {
    const { host } = await mirror();
    host.emit("updater:available", { version: "3.0.0", found_at: 1 });
    useUpdateStore.getState().markSeen();
    expect(useUpdateStore.getState().seenVersion).toBe("3.0.0");
  });
});
