import { Popover, PopoverContent, PopoverDescription, PopoverHeader, PopoverTitle, PopoverTrigger } from "@velmora/ui";
import { ArrowUpCircle, Bell } from "lucide-react";
import { useState } from "react";

import { exactTime, relativeTime } from "./relative-time";

export interface UpdateNotice {
  version: string;
  foundAt: number;
}

export interface NotificationsBellProps {
  notice: UpdateNotice | null;
  unseen: boolean;
  busy: boolean;
  onOpen(): void;
  onInstall(): void;
  clock?: () => number;
}

export function NotificationsBell({ notice, unseen, busy, onOpen, onInstall, clock = Date.now }: NotificationsBellProps) {
  const [open, setOpen] = useState(false);
  // "now" is taken at the first render and at each opening; an open list does not tick.
  const [now, setNow] = useState(clock);
  const onOpenChange = (next: boolean) => {
    if (next) {
      setNow(clock());
      onOpen();
    }
    setOpen(next);
  };
  return (
    <Popover open={open} onOpenChange={onOpenChange} className="h-full items-center">
      <PopoverTrigger>
        <button
          type="button"
          aria-label={unseen ? "Notificações (1 nova)" : "Notificações"}
          className="relative mr-[6px] rounded-[6px] p-[6px] text-[var(--vv-fg-muted)] hover:bg-[var(--vv-surface)]"
        >
          <Bell size={16} aria-hidden="true" />
          {unseen && (
            <span
              aria-hidden="true"
              className="absolute top-1 right-1 h-[7px] w-[7px] rounded-full bg-[var(--update-indicator)]"
            />
          )}
        </button>
      </PopoverTrigger>
      <PopoverContent align="end" aria-label="Notificações" className="w-[320px]">
        <PopoverHeader>
          <PopoverTitle>Notificações</PopoverTitle>
        </PopoverHeader>
        {notice ? (
          <div className="flex gap-[10px] rounded-[6px] p-[6px]">
            <ArrowUpCircle size={16} className="mt-[2px] shrink-0 text-[var(--update-indicator)]" aria-hidden="true" />
            <div className="flex min-w-0 flex-1 flex-col">
              <div className="flex items-baseline justify-between gap-2">
                <span className="font-medium">Atualização disponível</span>
                <time
                  dateTime={new Date(notice.foundAt).toISOString()}
                  title={exactTime(notice.foundAt)}
                  className="shrink-0 text-[12px] text-[var(--muted-foreground)]"
                >
                  {relativeTime(notice.foundAt, now)}
                </time>
              </div>
              <p className="text-[var(--muted-foreground)]">
                {busy ? "Baixando…" : `DuzivurOveri v${notice.version} está pronta para instalar.`}
              </p>
              {!busy && (
                <button
                  type="button"
                  onClick={onInstall}
                  className="mt-2 self-end rounded-[6px] bg-[var(--vv-fg)] px-3 py-1 text-[12px] font-semibold text-white"
                >
                  Atualizar
                </button>
              )}
            </div>
          </div>
        ) : (
          <PopoverDescription>Nenhuma notificação</PopoverDescription>
        )}
      </PopoverContent>
    </Popover>
  );
}
