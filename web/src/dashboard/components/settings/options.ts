import type { DetectionPreset, Provider, TranscriptionMode, TriggerMode, UpdateChannel } from "../../shared/config-schema";

export interface Option<T extends string = string> {
  value: T;
  label: string;
  disabled?: boolean;
}

export const LANGUAGES: Option[] = [
  { value: "pt", label: "Português" },
  { value: "en", label: "English" },
  { value: "es", label: "Español" },
  { value: "fr", label: "Français" },
  { value: "de", label: "Deutsch" },
  { value: "it", label: "Italiano" },
  { value: "ja", label: "Japanese" },
  { value: "zh", label: "Chinese" },
  { value: "", label: "Auto-detect" },
];

export const APP_LANGUAGE_OPTIONS: Option[] = [
  { value: "pt", label: "Português" },
  { value: "en", label: "English" },
  { value: "es", label: "Español" },
];

export const SYSTEM_DEFAULT_DEVICE = "default";

/** The core's capture-device names, and the configured one last when the listing lacks it. */
export function micOptions(devices: string[] | null, configured: string): Option[] {
  const options: Option[] = [{ value: SYSTEM_DEFAULT_DEVICE, label: "Padrão do sistema" }];
  for (const name of devices ?? []) options.push({ value: name, label: name });
  if (configured && configured !== SYSTEM_DEFAULT_DEVICE && !(devices ?? []).includes(configured)) {
    options.push({ value: configured, label: devices ? `${configured} (indisponível)` : configured });
  }
  return options;
}

export const DETECTION_PRESETS: Option<DetectionPreset>[] = [
  { value: "balanced", label: "Balanced" },
  { value: "fast", label: "Fast" },
  { value: "accurate", label: "Accurate" },
  { value: "noisy", label: "Noisy room" },
];

export const MODE_OPTIONS: Option<TranscriptionMode>[] = [
  { value: "cloud", label: "Cloud" },
  { value: "local", label: "Local" },
];

export const CLOUD_MODELS: Option[] = [
  { value: "whisper-large-v3", label: "Whisper Large v3 (Groq)" },
  { value: "gpt-4o-transcribe", label: "GPT-4o Transcribe (OpenAI)" },
  { value: "openai/whisper-large-v3", label: "Whisper Large v3 (Together)" },
];

export const MODEL_PROVIDER: Record<string, Provider> = {
  "whisper-large-v3": "groq",
  "gpt-4o-transcribe": "openai",
  "openai/whisper-large-v3": "together",
};

export const providerForModel = (model: string): Provider => MODEL_PROVIDER[model] ?? "groq";

/**
 * The model options for the configured model. A model outside the table (the default
 * "gpt-4o-mini-transcribe") is shown as itself, selected, rather than as a first option that
 * would claim a model and a key the core does not use.
 */
export function modelOptions(configured: string): Option[] {
  if (configured in MODEL_PROVIDER) return CLOUD_MODELS;
  return [...CLOUD_MODELS, { value: configured, label: configured }];
}

export const LOCAL_MODELS: Option[] = [{ value: "parakeet", label: "NVIDIA Parakeet", disabled: true }];

export const PROVIDER_META: Record<Provider, { label: string; env: string }> = {
  openai: { label: "OpenAI", env: "OPENAI_API_KEY" },
  groq: { label: "Groq", env: "GROQ_API_KEY" },
  together: { label: "TogetherAI", env: "TOGETHER_API_KEY" },
};

export const TRIGGER_MODE_OPTIONS: Option<TriggerMode>[] = [
  { value: "ptt", label: "Push-to-talk (PTT)" },
  { value: "vad", label: "Detecção de voz (VAD)" },
  { value: "toggle", label: "Alternar (Toggle)" },
];

export const UPDATE_CHANNEL_OPTIONS: Option<UpdateChannel>[] = [
  { value: "stable", label: "Estável" },
  { value: "nightly", label: "Nightly" },
];
