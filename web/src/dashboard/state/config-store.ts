// The settings dialog's copy of the settings record. Edits apply to the copy at once and are
// written 350 ms after the last one. A save re-reads the core's record and writes over it only
// the keys edited since the last load or save, so a change made meanwhile by the pill, the tray
// or an outside edit of the file survives the dialog.
import { create, type StoreApi, type UseBoundStore } from "zustand";

import { bridge } from "../../lib/bridge";
import { appConfigSchema, DEFAULT_CONFIG, type AppConfig } from "../shared/config-schema";

export type SaveStatus = "idle" | "saving" | "saved" | "error";

export const SAVE_DEBOUNCE_MS = 350;

export interface ConfigBridge {
  get(): Promise<AppConfig>;
  set(config: AppConfig): Promise<void>;
}

export interface ConfigState {
  config: AppConfig;
  status: SaveStatus;
  error: string | null;
  /** Only a record the core gave may be edited: after a failed load nothing is saved. */
  editable: boolean;
  load(): Promise<void>;
  update(patch: Partial<AppConfig>): void;
  /** Sends a pending save at once (the dialog closes). */
  flush(): void;
}

const messageOf = (error: unknown) => (error instanceof Error ? error.message : String(error));

export function createConfigStore(config: ConfigBridge): UseBoundStore<StoreApi<ConfigState>> {
  let lastSaved: AppConfig = { ...DEFAULT_CONFIG };
  let debounceTimer: ReturnType<typeof setTimeout> | null = null;
  let saveGeneration = 0;
  let edited = new Set<keyof AppConfig>();
  let inFlight: Promise<unknown> | null = null;

  return create<ConfigState>()((set, get) => {
    const pick = (record: AppConfig, keys: Iterable<keyof AppConfig>): Partial<AppConfig> => {
      const out: Partial<AppConfig> = {};
      for (const key of keys) (out as Record<string, unknown>)[key] = record[key];
      return out;
    };

    const save = () => {
      debounceTimer = null;
      const generation = ++saveGeneration;
      const edits = pick(get().config, edited);
      edited = new Set();
      set({ status: "saving" });
      const run = (async () => {
        try {
          const fresh = await config.get();
          const record: AppConfig = { ...fresh, ...edits };
          await config.set(record);
          if (generation !== saveGeneration) return;
          lastSaved = record;
          // Edits made while this save ran are still the copy's own.
          set({ config: { ...record, ...pick(get().config, edited) }, status: "saved", error: null });
        } catch (error) {
          if (generation !== saveGeneration) return;
          edited = new Set();
          set({ config: lastSaved, status: "error", error: messageOf(error) });
        }
      })();
      inFlight = run;
      void run.finally(() => {
        if (inFlight === run) inFlight = null;
      });
    };

    return {
      config: { ...DEFAULT_CONFIG },
      status: "idle",
      error: null,
      editable: false,

      async load() {
        get().flush();
        await inFlight;
        try {
          const record = await config.get();
          lastSaved = record;
          edited = new Set();
          set({ config: record, status: "idle", error: null, editable: true });
        } catch (error) {
          set({ config: { ...DEFAULT_CONFIG }, status: "error", error: messageOf(error), editable: false });
        }
      },

      update(patch) {
        if (!get().editable) return;
        for (const key of Object.keys(patch) as (keyof AppConfig)[]) edited.add(key);
        set({ config: { ...get().config, ...patch }, status: "idle" });
        if (debounceTimer) clearTimeout(debounceTimer);
        debounceTimer = setTimeout(save, SAVE_DEBOUNCE_MS);
      },

      flush() {
        if (!debounceTimer) return;
        clearTimeout(debounceTimer);
        save();
      },
    };
  });
}

let defaultStore: UseBoundStore<StoreApi<ConfigState>> | null = null;

export function configStore(): UseBoundStore<StoreApi<ConfigState>> {
  defaultStore ??= createConfigStore({
    get: async () => appConfigSchema.parse(await bridge.config.get()),
    set: async (record) => {
      await bridge.config.set(record);
    },
  });
  return defaultStore;
}

export function useConfigStore<T>(selector: (state: ConfigState) => T): T {
  return configStore()(selector);
}
