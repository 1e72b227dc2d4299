import { useEffect, useRef, useState } from "react";

import { bridge, type Provider } from "../../../lib/bridge";
import { SettingRow } from "./controls";
import { PROVIDER_META } from "./options";

const SAVED_MARK_MS = 2000;
const KEY_ERROR = "Não foi possível salvar a chave — tente novamente.";

// Keys are write-only for the pages: stored, tested for and removed, never read back.
export function ProviderKeyRow({ provider }: { provider: Provider }) {
  const meta = PROVIDER_META[provider];
  const [stored, setStored] = useState<boolean | null>(null);
  const [field, setField] = useState("");
  const [savedMark, setSavedMark] = useState(false);
  const [error, setError] = useState(false);
  const alive = useRef(true);
  // Only the newest presence check may answer: after a switch of provider, a late answer about
  // the old one (or an older check of the same one) says nothing about the row now shown.
  const latestCheck = useRef(0);

  const check = async () => {
    const id = ++latestCheck.current;
    const current = () => alive.current && id === latestCheck.current;
    try {
      const has = await bridge.providerKey.has(provider);
      if (current()) setStored(Boolean(has));
    } catch {
      if (current()) {
        setStored(false);
        setError(true);
      }
    }
  };

  useEffect(() => {
    alive.current = true;
    setField("");
    setSavedMark(false);
    setError(false);
    setStored(null);
    void check();
    return () => {
      alive.current = false;
    };
  }, [provider]);

  const save = async () => {
    if (!field) return;
    setError(false);
    try {
      await bridge.providerKey.set(provider, field);
    } catch {
      if (alive.current) setError(true);
      return;
    }
    if (!alive.current) return;
    setField("");
    setSavedMark(true);
    await check();
    setTimeout(() => alive.current && setSavedMark(false), SAVED_MARK_MS);
  };

  const remove = async () => {
    setError(false);
    try {
      await bridge.providerKey.clear(provider);
    } catch {
      if (alive.current) setError(true);
    }
    await check();
  };

  const description =
    stored === true ? undefined : `Sem chave salva — usando a variável de ambiente do sistema (${meta.env}), se definida.`;
  const small = "rounded-[8px] text-[13px]";
  return (
    <SettingRow label={`Chave de API ${meta.label}`} description={description}>
      <div className="flex flex-col items-end gap-[6px]">
        <div className="flex items-center gap-2">
          {stored === true && (
            <span className={`${small} border border-[var(--vv-border)] bg-[var(--vv-surface-muted)] px-2 py-1 text-[var(--vv-fg-muted)]`}>
              Chave configurada ✓
            </span>
          )}
          <input
            type="password"
            aria-label={`Chave de API ${meta.label}`}
            autoComplete="new-password"
            data-1p-ignore=""
            data-lpignore="true"
            placeholder="sk-…"
            value={field}
            onChange={(e) => setField(e.target.value)}
            className={`${small} w-[144px] border border-[var(--vv-border)] bg-[var(--vv-surface)] px-2 py-1 focus:ring-1 focus:ring-[var(--vv-accent)] focus:outline-none`}
          />
          {stored === true && (
            <button
              type="button"
              onClick={() => void remove()}
              className={`${small} border border-[var(--vv-border)] px-3 py-1 font-medium text-[var(--vv-fg-muted)] hover:bg-[var(--vv-surface-muted)]`}
            >
              Remover
            </button>
          )}
          <button
            type="button"
            disabled={!field}
            onClick={() => void save()}
            className={`${small} bg-[var(--vv-accent)] px-3 py-1 font-medium text-white hover:opacity-90 disabled:opacity-40`}
          >
            {savedMark ? "Salvo ✓" : "Salvar"}
          </button>
        </div>
        {error && <p className="text-[12px] text-[var(--vv-error)]">{KEY_ERROR}</p>}
      </div>
    </SettingRow>
  );
}
