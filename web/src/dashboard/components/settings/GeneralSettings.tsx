import { useEffect, useState } from "react";

import { bridge } from "../../../lib/bridge";
import { formatHotkey } from "../../../lib/hotkey";
import { useConfigStore } from "../../state/config-store";
import { Kbd, Select, SettingRow, Toggle } from "./controls";
import { APP_LANGUAGE_OPTIONS, LANGUAGES, micOptions } from "./options";

export function GeneralSettings() {
  const config = useConfigStore((s) => s.config);
  const editable = useConfigStore((s) => s.editable);
  const update = useConfigStore((s) => s.update);
  const [effective, setEffective] = useState<string | null>(null);
  const [devices, setDevices] = useState<string[] | null>(null);

  useEffect(() => {
    let current = true;
    bridge.config.effectiveHotkey().then(
      (chord) => current && typeof chord === "string" && setEffective(chord),
      () => undefined,
    );
    return () => {
      current = false;
    };
  }, [config.hotkey, config.trigger_mode]);

  useEffect(() => {
    let shown = true;
    bridge.devices.list().then(
      (list) => shown && Array.isArray(list) && setDevices(list),
      () => undefined,
    );
    return () => {
      shown = false;
    };
  }, []);

  const chord = effective ?? config.hotkey;
  const description =
    effective !== null && effective !== config.hotkey
      ? `Push-to-talk só funciona com Ctrl+Win ou Alt direito — são os únicos que avisam quando a tecla é solta. O atalho configurado (${formatHotkey(config.hotkey)}) fica sem efeito neste modo.`
      : "Tecla de atalho para iniciar/parar transcrição.";

  return (
    <section>
      <h2 className="mb-5 font-serif text-[28px]">Geral</h2>
      <div className="rounded-[14px] border border-[var(--vv-border-soft)] bg-[var(--vv-card-bg)]">
        <SettingRow label="Atalho" description={description}>
          <div className="flex items-center gap-3">
            <Kbd>{formatHotkey(chord)}</Kbd>
            <button type="button" disabled className="rounded-md border border-[var(--vv-border)] px-3 py-1 text-[13px] opacity-50">
              Alterar
            </button>
          </div>
        </SettingRow>
        <SettingRow label="Microfone" description="Dispositivo de entrada de áudio usado para transcrição.">
          <Select
            label="Microfone"
            value={config.input_device || "default"}
            options={micOptions(devices, config.input_device)}
            disabled={!editable}
            onChange={(input_device) => update({ input_device })}
          />
        </SettingRow>
        <SettingRow
          label="Microfone sempre pronto"
          description="Mantém o microfone aberto enquanto o app está ocioso para não perder o início da fala. Transcreve até 1,5 s de áudio captado ANTES de você acionar o atalho — inclusive pelo serviço de transcrição na nuvem. O indicador de microfone do sistema fica sempre aceso."
        >
          <Toggle label="Microfone sempre pronto" checked={config.warm_mic} disabled={!editable} onChange={(warm_mic) => update({ warm_mic })} />
        </SettingRow>
        <SettingRow label="Idioma" description="Idioma principal da transcrição.">
          <Select label="Idioma" value={config.language} options={LANGUAGES} disabled={!editable} onChange={(language) => update({ language })} />
        </SettingRow>
        <SettingRow label="Idioma do app" description="Disponível em breve — alinhamento nativo em andamento.">
          <Select label="Idioma do app" value="pt" options={APP_LANGUAGE_OPTIONS} disabled />
        </SettingRow>
      </div>
    </section>
  );
}
