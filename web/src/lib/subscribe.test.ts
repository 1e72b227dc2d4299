import { describe, expect, it } from "vitest";

import { flush, useMockHost } from "../test-support";
import { bridge } from "./bridge";
import { subscribe } from "./subscribe";

describe("subscribe", () => {
  it("a clean-up before the registration completes undoes it (double mount leaves one listener)", async () => {
    const host = useMockHost({ label: "main" });
    const seen: boolean[] = [];
    const first = subscribe(() => bridge.voice.onProcessing((busy) => seen.push(busy)));
    first(); // the development double mount cleans up at once
    const second = subscribe(() => bridge.voice.onProcessing((busy) => seen.push(busy)));
    await flush();
    expect(host.listening()).toEqual({ "dictation:processing": 1 });
    host.emit("dictation:processing", true);
    expect(seen).toEqual([true]);
    second();
    expect(host.listening()).toEqual({});
  });
});
