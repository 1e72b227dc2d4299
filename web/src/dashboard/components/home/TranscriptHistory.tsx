import { Check, Copy, Flag, MoreVertical } from "lucide-react";
import { useEffect, useRef, useState } from "react";

import type { LoadStatus, TranscriptRow } from "../../state/history-store";
import { clockTime, dayLabel, localDayKey } from "./format";

export const COPIED_MS = 1500;

export interface TranscriptHistoryProps {
  rows: TranscriptRow[];
  total: number;
  status: LoadStatus;
  error: string | null;
  onLoadMore(): void;
  onRetry(): void;
}

const OUTLINE_BUTTON =
  "rounded-[8px] border border-[var(--vv-border)] px-4 py-2 text-[14px] text-[var(--vv-fg-muted)] hover:bg-[var(--vv-surface)]";

/** Adjacent rows of one local day form a group. */
function groupRows(rows: TranscriptRow[]): TranscriptRow[][] {
  const groups: TranscriptRow[][] = [];
  let lastKey: string | null = null;
  for (const row of rows) {
    const key = localDayKey(new Date(row.created_at));
    if (key !== lastKey) groups.push([]);
    groups[groups.length - 1]!.push(row);
    lastKey = key;
  }
  return groups;
}

function CopyButton({ text }: { text: string }) {
  const [copied, setCopied] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(() => () => void (timer.current && clearTimeout(timer.current)), []);
  const copy = () => {
    navigator.clipboard?.writeText(text).then(
      () => {
        setCopied(true);
        if (timer.current) clearTimeout(timer.current);
        timer.current = setTimeout(() => setCopied(false), COPIED_MS);
      },
      () => undefined,
    );
  };
  const label = copied ? "Copiado!" : "Copiar";
  return (
    <button type="button" aria-label={label} title={label} onClick={copy} className="vv-row-action">
      {copied ? (
        <Check size={15} strokeWidth={2.2} className="text-[var(--vv-teal-700)]" aria-hidden="true" />
      ) : (
        <Copy size={15} strokeWidth={1.8} aria-hidden="true" />
      )}
    </button>
  );
}

function Row({ row }: { row: TranscriptRow }) {
  const empty = row.text.trim() === "";
  return (
    <li className="group relative flex gap-[26px] border-b border-[var(--vv-border-faint)] px-5 py-[15px] last:border-b-0 hover:bg-[var(--vv-card-bg)]">
      <span className="w-[62px] shrink-0 text-[13.5px] text-[var(--vv-fg-faint)]">{clockTime(row.created_at)}</span>
      {empty ? (
        <span className="text-[14px] text-[#c2bcaf] italic">Transcrição vazia</span>
      ) : (
        <>
          <span className="min-w-0 flex-1 text-[14px] break-words text-[var(--vv-row-text)]">{row.text}</span>
          <div className="vv-row-actions absolute inset-y-0 right-0 flex items-center gap-[2px] pr-3 pl-10">
            <CopyButton text={row.text} />
            <button type="button" aria-label="Sinalizar" title="Sinalizar" className="vv-row-action">
              <Flag size={15} strokeWidth={1.8} aria-hidden="true" />
            </button>
            <button type="button" aria-label="Mais opções" title="Mais opções" className="vv-row-action">
              <MoreVertical size={15} strokeWidth={1.8} aria-hidden="true" />
            </button>
          </div>
        </>
      )}
    </li>
  );
}

export function TranscriptHistory({ rows, total, status, error, onLoadMore, onRetry }: TranscriptHistoryProps) {
  if (status === "error") {
    return (
      <div className="flex flex-col items-center gap-3 py-8">
        <p className="text-center text-[14px] text-[var(--vv-error)]">
          Erro ao carregar histórico{error ? `: ${error}` : "."}
        </p>
        <button type="button" onClick={onRetry} className={OUTLINE_BUTTON}>
          Tentar novamente
        </button>
      </div>
    );
  }
  if (status === "loading" && rows.length === 0) {
    return (
      <div className="flex flex-col gap-[30px]" aria-hidden="true">
        {[0, 1].map((i) => (
          <div key={i} className="flex animate-pulse flex-col gap-3">
            <div className="h-3 w-20 rounded bg-[var(--vv-border-soft)]" />
            <div className="h-[100px] rounded-[12px] border border-[var(--vv-border-soft)] bg-[var(--vv-surface)]" />
          </div>
        ))}
      </div>
    );
  }
  if (status === "ready" && rows.length === 0) {
    return <p className="py-8 text-center text-[14px] text-[var(--vv-fg-muted)]">Sem transcrições ainda.</p>;
  }
  const now = new Date();
  return (
    <div className="flex flex-col gap-[30px]">
      {groupRows(rows).map((group) => (
        <section key={`${group[0]!.id}`} aria-label={dayLabel(group[0]!.created_at, now)}>
          <h3 className="mb-3 text-[11.5px] font-semibold tracking-[0.14em] text-[var(--vv-fg-faint)] uppercase">
            {dayLabel(group[0]!.created_at, now)}
          </h3>
          <ul className="overflow-hidden rounded-[12px] border border-[var(--vv-border-soft)] bg-[var(--vv-surface)]">
            {group.map((row) => (
              <Row key={row.id} row={row} />
            ))}
          </ul>
        </section>
      ))}
      {rows.length < total && (
        <button
          type="button"
          onClick={onLoadMore}
          disabled={status === "loading"}
          className={`${OUTLINE_BUTTON} self-center disabled:opacity-50`}
        >
          {status === "loading" ? "Carregando…" : "Mostrar mais"}
        </button>
      )}
    </div>
  );
}
