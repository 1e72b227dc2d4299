import { Loader2, X } from "lucide-react";
import { useEffect } from "react";

import { useSignOut } from "../state/use-sign-out";
import { useUiStore } from "../state/ui-store";

export function SignOutDialog() {
  const open = useUiStore((s) => s.signOutDialogOpen);
  const setOpen = useUiStore((s) => s.setSignOutDialogOpen);
  const { signingOut, signOutError, signOut } = useSignOut();
  const close = () => {
    if (!signingOut) setOpen(false);
  };

  useEffect(() => {
    if (!open) return;
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape" && !signingOut) setOpen(false);
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [open, signingOut, setOpen]);

  if (!open) return null;
  return (
    <div
      className="vv-alert-backdrop fixed inset-0 z-[60] flex items-center justify-center bg-[rgba(20,17,12,0.30)]"
      onClick={(e) => e.target === e.currentTarget && close()}
    >
      <div
        role="alertdialog"
        aria-modal="true"
        aria-labelledby="sign-out-title"
        aria-describedby="sign-out-text"
        className="vv-alert-panel w-[400px] max-w-[92%] rounded-[16px] bg-[#FBFAF7] p-6"
      >
        <div className="flex items-start justify-between">
          <h2 id="sign-out-title" className="text-[18px] font-bold">
            Sair da conta?
          </h2>
          <button type="button" aria-label="Fechar" onClick={close} className="rounded-md p-1 hover:bg-black/5">
            <X size={16} aria-hidden="true" />
          </button>
        </div>
        <p id="sign-out-text" className="mt-3 text-[14px] text-[#6B6B66]">
          Ao sair, este dispositivo é desconectado e o seu histórico recente de transcrições é apagado deste computador.
        </p>
        {signOutError && (
          <p role="alert" className="mt-3 text-[13px] text-[#B3423E]">
            {signOutError}
          </p>
        )}
        <div className="mt-6 flex justify-end gap-2">
          <button
            type="button"
            onClick={close}
            className="rounded-[10px] bg-[#EDEAE2] px-4 py-2 text-[14px] font-semibold hover:bg-[#E4E0D6]"
          >
            Voltar para a conta
          </button>
          <button
            type="button"
            onClick={() => void signOut()}
            disabled={signingOut}
            className="flex items-center gap-2 rounded-[10px] bg-[#ED6B66] px-4 py-2 text-[14px] font-semibold text-white hover:bg-[#E25550] disabled:bg-[#F2A6A2]"
          >
            {signingOut && <Loader2 size={14} className="animate-spin" aria-hidden="true" />}
            {signingOut ? "Saindo…" : "Sair"}
          </button>
        </div>
      </div>
    </div>
  );
}
