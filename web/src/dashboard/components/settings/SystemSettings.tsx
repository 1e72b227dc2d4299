import type { z } from "zod";

import { useConfigStore } from "../../state/config-store";
import { detectionPresetSchema, triggerModeSchema, updateChannelSchema, type AppConfig } from "../../shared/config-schema";
import { Select, SettingRow, Toggle } from "./controls";
import { DETECTION_PRESETS, TRIGGER_MODE_OPTIONS, UPDATE_CHANNEL_OPTIONS } from "./options";

export function SystemSettings() {
  const config = useConfigStore((s) => s.config);
  const editable = useConfigStore((s) => s.editable);
  const update = useConfigStore((s) => s.update);
  const choose =
    <K extends keyof AppConfig>(key: K, schema: z.ZodType<AppConfig[K]>) =>
    (value: string) => {
      const parsed = schema.safeParse(value);
      if (parsed.success) update({ [key]: parsed.data } as Partial<AppConfig>);
    };
  const selects = [
    {
      label: "Modo de gatilho",
      description: "Como iniciar e parar a gravação.",
      value: config.trigger_mode,
      options: TRIGGER_MODE_OPTIONS,
      onChange: choose("trigger_mode", triggerModeSchema),
    },
    {
      label: "Preset de detecção",
      description: "Ajusta sensibilidade do VAD ao ambiente.",
      value: config.detection_preset,
      options: DETECTION_PRESETS,
      onChange: choose("detection_preset", detectionPresetSchema),
    },
    {
      label: "Canal de atualização",
      description:
        "Nightly recebe um build por dia, menos testado. Voltar ao Estável instala a última versão estável na próxima atualização.",
      value: config.update_channel,
      options: UPDATE_CHANNEL_OPTIONS,
      onChange: choose("update_channel", updateChannelSchema),
    },
  ];
  const renderSelect = (row: (typeof selects)[number]) => (
    <SettingRow key={row.label} label={row.label} description={row.description}>
      <Select label={row.label} value={row.value} options={row.options} disabled={!editable} onChange={row.onChange} />
    </SettingRow>
  );
  return (
    <section>
      <h2 className="mb-5 text-[16px] font-semibold">Sistema</h2>
      <div className="rounded-[12px] border border-[var(--vv-border)] bg-[var(--vv-surface)]">
        <SettingRow label="Iniciar com o sistema" description="Abrir automaticamente ao iniciar o computador.">
          <Toggle label="Iniciar com o sistema" checked={config.auto_start} disabled={!editable} onChange={(auto_start) => update({ auto_start })} />
        </SettingRow>
        <SettingRow label="Inserir após ditado" description="Colar texto automaticamente no campo ativo após a transcrição.">
          <Toggle label="Inserir após ditado" checked={config.auto_paste} disabled={!editable} onChange={(auto_paste) => update({ auto_paste })} />
        </SettingRow>
        {selects.slice(0, 2).map(renderSelect)}
        <SettingRow
          label="Captura direta do microfone"
          description="Ignora o processamento do driver — supressão de ruído, cancelamento de eco e beamforming. Melhora a transcrição, mas durante chamadas capta a voz de outros participantes saindo dos alto-falantes, e esse áudio é enviado para o serviço de transcrição."
        >
          <Toggle label="Captura direta do microfone" checked={config.raw_capture} disabled={!editable} onChange={(raw_capture) => update({ raw_capture })} />
        </SettingRow>
        {selects.slice(2).map(renderSelect)}
      </div>
    </section>
  );
}
