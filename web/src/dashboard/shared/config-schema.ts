// The page-side settings record. Every page that reads or writes the settings parses through
// here: an absent key takes its default, a wrong type fails the whole parse, unknown keys are
// dropped (a newer core may store keys an older page must ignore).
import { z } from "../../lib/schema";

export const transcriptionModeSchema = z.enum(["local", "cloud"]);
export const detectionPresetSchema = z.enum(["fast", "balanced", "accurate", "noisy"]);
export const triggerModeSchema = z.enum(["ptt", "vad", "toggle"]);
export const providerSchema = z.enum(["openai", "groq", "together"]);
export const updateChannelSchema = z.enum(["stable", "nightly"]);

const shape = {
  language: z.string().default("pt"),
  hotkey: z.string().default("Ctrl+Win"),
  auto_paste: z.boolean().default(true),
  auto_start: z.boolean().default(false),
  input_device: z.string().default("default"),
  transcription_mode: transcriptionModeSchema.default("cloud"),
  local_model: z.string().default("base.en"),
  openai_model: z.string().default("gpt-4o-mini-transcribe"),
  detection_preset: detectionPresetSchema.default("balanced"),
  trigger_mode: triggerModeSchema.default("ptt"),
  provider: providerSchema.default("openai"),
  warm_mic: z.boolean().default(false),
  raw_capture: z.boolean().default(true),
  update_channel: updateChannelSchema.default("stable"),
};

/** Lenient parse: unknown keys removed. */
export const appConfigSchema = z.object(shape);
/** Strict parse: unknown keys fail (for validating writes). */
export const appConfigStrictSchema = z.strictObject(shape);

export type AppConfig = z.infer<typeof appConfigSchema>;
export type TranscriptionMode = z.infer<typeof transcriptionModeSchema>;
export type DetectionPreset = z.infer<typeof detectionPresetSchema>;
export type TriggerMode = z.infer<typeof triggerModeSchema>;
export type Provider = z.infer<typeof providerSchema>;
export type UpdateChannel = z.infer<typeof updateChannelSchema>;

export const DEFAULT_CONFIG: Readonly<AppConfig> = Object.freeze(appConfigSchema.parse({}));
