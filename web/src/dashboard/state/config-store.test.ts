import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { DEFAULT_CONFIG, type AppConfig } from "../shared/config-schema";
import { createConfigStore, SAVE_DEBOUNCE_MS } from "./config-store";

/** The core's record, with writes that the test can hold and fail. */
function fakeCore(initial: Partial<AppConfig> = {}) {
  const core = {
    record: { ...DEFAULT_CONFIG, ...initial } as AppConfig,
    writes: [] as AppConfig[],
    failGet: false,
    failSet: [] as boolean[],
  };
  const bridge = {
    get: vi.fn(async () => {
      if (core.failGet) throw new Error("config unreadable");
      return { ...core.record };
    }),
    set: vi.fn(async (record: AppConfig) => {
      const fail = core.failSet.shift() ?? false;
      core.writes.push(record);
      if (fail) throw new Error("registration failed");
      core.record = { ...record };
    }),
  };
  return { core, bridge };
}

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

const settle = () => vi.advanceTimersByTimeAsync(0);

describe("config store", () => {
  it("a burst of edits costs one write, 350 ms after the last, carrying all of them", async () => {
    const { core, bridge } = fakeCore();
    const store = createConfigStore(bridge);
    await store.getState().load();
    store.getState().update({ auto_paste: false });
    await vi.advanceTimersByTimeAsync(100);
    store.getState().update({ warm_mic: true });
    await vi.advanceTimersByTimeAsync(100);
    store.getState().update({ raw_capture: false });
    await vi.advanceTimersByTimeAsync(SAVE_DEBOUNCE_MS - 1);
    expect(core.writes).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(core.writes).toHaveLength(1);
    expect(core.writes[0]).toMatchObject({ auto_paste: false, warm_mic: true, raw_capture: false });
    expect(store.getState().status).toBe("saved");
  });

  it("a save writes only the edited keys over a change made elsewhere", async () => {
    const { core, bridge } = fakeCore();
    const store = createConfigStore(bridge);
    await store.getState().load();
    core.record = { ...core.record, language: "en" }; // the pill's language switcher
    store.getState().update({ warm_mic: true });
    await vi.advanceTimersByTimeAsync(SAVE_DEBOUNCE_MS);
    expect(core.writes[0]).toMatchObject({ language: "en", warm_mic: true });
    expect(store.getState().config.language).toBe("en");
  });

  it("a failed re-read fails the save and reverts the copy", async () => {
    const { core, bridge } = fakeCore();
    const store = createConfigStore(bridge);
    await store.getState().load();
    store.getState().update({ warm_mic: true });
    core.failGet = true;
    await vi.advanceTimersByTimeAsync(SAVE_DEBOUNCE_MS);
    expect(core.writes).toHaveLength(0);
    expect(store.getState()).toMatchObject({ status: "error", config: { warm_mic: false } });
  });

  it("a refused write reverts to the last record the core accepted", async () => {
    const { core, bridge } = fakeCore();
    const store = createConfigStore(bridge);
    await store.getState().load();
    core.failSet = [true];
    store.getState().update({ auto_start: true });
    await vi.advanceTimersByTimeAsync(SAVE_DEBOUNCE_MS);
    expect(store.getState()).toMatchObject({ status: "error", error: "registration failed", config: { auto_start: false } });
  });

  it("after a failed load nothing is edited or saved until a load succeeds", async () => {
    const { core, bridge } = fakeCore({ language: "es" });
    const store = createConfigStore(bridge);
    core.failGet = true;
    await store.getState().load();
    expect(store.getState()).toMatchObject({ status: "error", editable: false, config: DEFAULT_CONFIG });
    store.getState().update({ warm_mic: true });
    await vi.advanceTimersByTimeAsync(SAVE_DEBOUNCE_MS * 2);
    expect(core.writes).toHaveLength(0);
    core.failGet = false;
    await store.getState().load();
    expect(store.getState()).toMatchObject({ editable: true, config: { language: "es" } });
  });

  it("closing sends the pending save at once and a reopening load keeps the edit", async () => {
    const { core, bridge } = fakeCore();
    const store = createConfigStore(bridge);
    await store.getState().load();
    store.getState().update({ trigger_mode: "toggle" });
    store.getState().flush(); // the dialog closes
    const reopened = store.getState().load();
    await settle();
    await reopened;
    expect(core.writes).toHaveLength(1);
    expect(store.getState().config.trigger_mode).toBe("toggle");
    await vi.advanceTimersByTimeAsync(SAVE_DEBOUNCE_MS);
    expect(core.writes).toHaveLength(1);
  });

  it("a slow failure of an older save never reverts a newer one", async () => {
    const { core, bridge } = fakeCore();
    let releaseFirst: (() => void) | null = null;
    bridge.set.mockImplementationOnce(
      (record: AppConfig) =>
        new Promise<void>((_, reject) => {
          core.writes.push(record);
          releaseFirst = () => reject(new Error("slow failure"));
        }),
    );
    const store = createConfigStore(bridge);
    await store.getState().load();
    store.getState().update({ warm_mic: true });
    await vi.advanceTimersByTimeAsync(SAVE_DEBOUNCE_MS);
    store.getState().update({ auto_paste: false });
    await vi.advanceTimersByTimeAsync(SAVE_DEBOUNCE_MS);
    expect(store.getState().status).toBe("saved");
    releaseFirst!();
    await settle();
    expect(store.getState()).toMatchObject({ status: "saved", config: { auto_paste: false } });
  });
});
