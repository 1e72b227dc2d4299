import { describe, expect, it } from "vitest";

import { appConfigSchema, appConfigStrictSchema, DEFAULT_CONFIG } from "./config-schema";

describe("appConfigSchema", () => {
  it("an empty object gives exactly the defaults, equal to the core's", () => {
    expect(appConfigSchema.parse({})).toEqual(DEFAULT_CONFIG);
    expect(DEFAULT_CONFIG).toEqual({
      language: "pt",
      hotkey: "Ctrl+Win",
      auto_paste: true,
      auto_start: false,
      input_device: "default",
      transcription_mode: "cloud",
      local_model: "base.en",
      openai_model: "gpt-4o-mini-transcribe",
      detection_preset: "balanced",
      trigger_mode: "ptt",
      provider: "openai",
      warm_mic: false,
      raw_capture: true,
      update_channel: "stable",
    });
    expect(Object.keys(DEFAULT_CONFIG)).toHaveLength(14);
  });

  it.each([
    ["language null", { language: null }],
    ["update_channel beta", { update_channel: "beta" }],
    ["auto_paste as text", { auto_paste: "true" }],
    ["trigger_mode upper case", { trigger_mode: "PTT" }],
    ["provider unknown", { provider: "azure" }],
    ["hotkey number", { hotkey: 5 }],
    ["not an object", "config"],
    ["an array", []],
    ["null", null],
  ])("%s fails as a whole", (_name, input) => {
    expect(appConfigSchema.safeParse(input).success).toBe(false);
  });

  it("absent keys default, unknown keys are dropped, nothing is trimmed", () => {
    const parsed = appConfigSchema.parse({
      hotkey: " AltRight ",
      language: "",
      "telemetry-consent": true,
      api_key: "sk-should-vanish",
    });
    expect(parsed.language).toBe("");
    expect(parsed.hotkey).toBe(" AltRight ");
    expect(parsed).not.toHaveProperty("telemetry-consent");
    expect(parsed).not.toHaveProperty("api_key");
    expect(appConfigSchema.parse({ update_channel: "nightly" }).language).toBe("pt");
  });

  it("the strict form fails on an unknown key and passes a full record", () => {
    expect(appConfigStrictSchema.safeParse({ "telemetry-consent": true }).success).toBe(false);
    expect(appConfigStrictSchema.parse({ ...DEFAULT_CONFIG })).toEqual(DEFAULT_CONFIG);
  });
});
