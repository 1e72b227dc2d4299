// The pages' one table of command calls and event subscriptions. Payloads a page acts on are
// checked at this boundary; an invalid one is logged and dropped, never thrown (an exception in
// an event handler would vanish without a trace).
import { z } from "./schema";

import type { AppConfig, Provider } from "../dashboard/shared/config-schema";
import { platform, type Unlisten } from "./platform";

export type { Provider } from "../dashboard/shared/config-schema";

export type RecordTrigger = "shortcut" | "mic";

export interface RecordingStateEvent {
  recording: boolean;
  trigger: RecordTrigger;
}

export interface AudioTelemetryEvent {
  rms: number;
  pitch_hz: number | null;
  confidence: number;
}

export const micIssueSchema = z.object({
  reason: z.enum(["capture-error", "no-speech"]),
  device: z.string(),
});
export type MicIssueEvent = z.infer<typeof micIssueSchema>;
export type MicIssueReason = MicIssueEvent["reason"];

export const quotaSchema = z.object({
  used: z.number(),
  limit: z.number(),
  remaining: z.number(),
  resetsAt: z.string(),
});
export type QuotaStatus = z.infer<typeof quotaSchema>;

export interface PillHitRegion {
  x: number;
  y: number;
  width: number;
  height: number;
}

export interface TranscriptRow {
  id: number;
  created_at: number;
  text: string;
  word_count: number;
  duration_ms: number;
  language: string;
  mode: string;
}

export interface HistoryPage {
  rows: TranscriptRow[];
  total: number;
}

export interface DailyTotal {
  day: string;
  words: number;
}

export interface HistoryStats {
  total_words: number;
  wpm: number | null;
  day_streak: number;
}

const call = <T>(command: string, args?: Record<string, unknown>) => platform().invoke<T>(command, args);

function on<T>(event: string, handler: (payload: T) => void): Promise<Unlisten> {
  return platform().listen<T>(event, handler);
}

function onUnit(event: string, handler: () => void): Promise<Unlisten> {
  return platform().listen(event, () => handler());
}

/** Subscribes with the payload checked by `schema`; invalid payloads are logged and dropped. */
function onValidated<S extends z.ZodType>(
  event: string,
  schema: S,
  handler: (payload: z.infer<S>) => void,
): Promise<Unlisten> {
  return platform().listen<unknown>(event, (raw) => {
    const parsed = schema.safeParse(raw);
    if (!parsed.success) {
      console.error(`${event} payload inválido`, parsed.error, raw);
      return;
    }
    handler(parsed.data);
  });
}

export const bridge = {
  config: {
    get: () => call<unknown>("get_config"),
    set: (config: AppConfig) => call<null>("set_config", { config }),
    effectiveHotkey: () => call<string>("get_effective_hotkey"),
  },
  providerKey: {
    set: (provider: Provider, key: string) => call<null>("provider_key_set", { provider, key }),
    has: (provider: Provider) => call<boolean>("provider_key_has", { provider }),
    clear: (provider: Provider) => call<null>("provider_key_clear", { provider }),
  },
  history: {
    get: (limit: number, offset: number) => call<HistoryPage>("history_get", { limit, offset }),
    stats: () => call<HistoryStats>("history_stats"),
    dailyTotals: (days: number) => call<DailyTotal[]>("history_daily_totals", { days }),
    clear: () => call<null>("history_clear"),
    onChanged: (handler: () => void) => onUnit("history:changed", handler),
  },
  voice: {
    start: () => call<null>("start_auto_dictation"),
    stop: () => call<string>("stop_recording"),
    cancel: () => call<null>("cancel_recording"),
    pasteLast: () => call<null>("paste_last_transcript"),
    onRecordingState: (handler: (e: RecordingStateEvent) => void) => on("recording:state", handler),
    onAudioTelemetry: (handler: (e: AudioTelemetryEvent) => void) => on("audio:telemetry", handler),
    onTranscriptionFinal: (handler: (text: string) => void) => on("transcription:final", handler),
    onProcessing: (handler: (busy: boolean) => void) => on("dictation:processing", handler),
    onNoTarget: (handler: () => void) => onUnit("dictation:no-target", handler),
    onSessionCapped: (handler: () => void) => onUnit("dictation:session-capped", handler),
    onUnintelligible: (handler: () => void) => onUnit("dictation:unintelligible", handler),
    onSpeechState: (handler: (speaking: boolean) => void) => on("speech:state", handler),
    onMicIssue: (handler: (e: MicIssueEvent) => void) => onValidated("dictation:mic-issue", micIssueSchema, handler),
    onLimitReached: (handler: (q: QuotaStatus) => void) =>
      onValidated("dictation:limit-reached", quotaSchema, handler),
  },
  system: {
    onError: (handler: (message: string) => void) => on("error", handler),
    openMicSettings: () => call<null>("open_mic_settings"),
  },
  devices: {
    list: () => call<string[]>("get_devices"),
  },
  quota: {
    openUpgradePage: () => call<null>("open_upgrade_page"),
  },
  dashboard: {
    open: () => call<null>("open_dashboard"),
  },
  auth: {
    changed: (authenticated: boolean) => call<null>("auth_changed", { authenticated }),
  },
  pill: {
    ready: () => call<null>("pill_ready"),
    setFrame: (width: number, height: number, x: number, y: number) =>
      call<null>("set_pill_frame", { width, height, x, y }),
    setHitRegions: (regions: PillHitRegion[]) => call<null>("set_pill_hit_regions", { regions }),
    armDismiss: (armed: boolean) => call<null>("set_pill_dismiss_armed", { armed }),
    onOutsideClick: (handler: () => void) => onUnit("pill:outside-click", handler),
  },
  harness: {
    open: () => call<null>("open_harness"),
    getDevices: () => call<string[]>("get_devices"),
    previewStart: (device: string | null, yinThreshold: number | null, rmsFloor: number | null) =>
      call<null>("waveform_preview_start", { device, yinThreshold, rmsFloor }),
    previewStop: () => call<null>("waveform_preview_stop"),
  },
} as const;

export type Bridge = typeof bridge;
