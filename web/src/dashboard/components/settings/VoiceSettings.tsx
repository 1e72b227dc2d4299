import { useConfigStore } from "../../state/config-store";
import { transcriptionModeSchema } from "../../shared/config-schema";
import { Select, SettingRow } from "./controls";
import { LOCAL_MODELS, MODE_OPTIONS, MODEL_PROVIDER, modelOptions, providerForModel } from "./options";
import { ProviderKeyRow } from "./ProviderKeyRow";

export function VoiceSettings() {
  const config = useConfigStore((s) => s.config);
  const editable = useConfigStore((s) => s.editable);
  const update = useConfigStore((s) => s.update);
  const cloud = config.transcription_mode === "cloud";
  // A model outside the table is used with the provider the record names; the key row follows it.
  const provider = config.openai_model in MODEL_PROVIDER ? providerForModel(config.openai_model) : config.provider;
  return (
    <section>
      <h2 className="mb-5 font-serif text-[28px]">Voz e Transcrição</h2>
      <div className="rounded-[14px] border border-[var(--vv-border-soft)] bg-[var(--vv-card-bg)]">
        <SettingRow label="Modo" description="Onde a transcrição é processada.">
          <Select
            label="Modo"
            value={config.transcription_mode}
            options={MODE_OPTIONS}
            disabled={!editable}
            onChange={(value) => {
              const mode = transcriptionModeSchema.safeParse(value);
              if (mode.success) update({ transcription_mode: mode.data });
            }}
          />
        </SettingRow>
        {cloud ? (
          <SettingRow label="Modelo">
            <Select
              label="Modelo"
              value={config.openai_model}
              options={modelOptions(config.openai_model)}
              disabled={!editable}
              onChange={(model) => {
                if (model === config.openai_model) return;
                update({ openai_model: model, provider: providerForModel(model) });
              }}
            />
          </SettingRow>
        ) : (
          <SettingRow label="Modelo" description="Disponível em breve — transcrição local (Parakeet) em desenvolvimento.">
            <Select label="Modelo" value="parakeet" options={LOCAL_MODELS} disabled />
          </SettingRow>
        )}
        {cloud && <ProviderKeyRow provider={provider} />}
      </div>
    </section>
  );
}
