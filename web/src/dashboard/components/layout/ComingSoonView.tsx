import { Clock } from "lucide-react";

export function ComingSoonView({ title }: { title: string }) {
  return (
    <div className="flex flex-1 flex-col items-center justify-center gap-4 p-8 text-center">
      <div className="flex h-12 w-12 items-center justify-center rounded-full bg-[var(--accent)]">
        <Clock size={24} className="text-[var(--primary)]" aria-hidden="true" />
      </div>
      <div>
        <h2 className="text-[16px] font-semibold text-[var(--foreground)]">{title}</h2>
        <p className="mt-1 text-[14px] text-[var(--muted-foreground)]">Em breve — esta funcionalidade está a caminho.</p>
      </div>
    </div>
  );
}
