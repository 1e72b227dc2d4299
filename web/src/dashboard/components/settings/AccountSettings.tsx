import { Loader2 } from "lucide-react";
import { useEffect, useId, useRef, useState } from "react";

import { authClient } from "../../../lib/auth-client";
import { useSession } from "../../state/session-context";
import { useUiStore } from "../../state/ui-store";
import { UserAvatar } from "../UserAvatar";

export function AccountSettings() {
  const { user, setUser } = useSession();
  const [name, setName] = useState(user?.name ?? "");
  const [saving, setSaving] = useState(false);
  const [failed, setFailed] = useState(false);
  const shown = useRef(true);
  const nameId = useId();

  useEffect(() => {
    shown.current = true;
    return () => {
      shown.current = false;
    };
  }, []);
  useEffect(() => setName(user?.name ?? ""), [user?.name]);

  const trimmed = name.trim();
  const canSave = user !== null && trimmed !== user.name && trimmed !== "" && !saving;

  const save = async () => {
    if (!canSave) return;
    setSaving(true);
    setFailed(false);
    try {
      const me = await authClient.updateMe({ name: trimmed });
      // A reply after the section went away (closed, signed out) is dropped whole: it must
      // never bring a signed-out session back.
      if (shown.current) setUser(me.user, me.subscription);
    } catch {
      if (shown.current) setFailed(true);
    }
    if (shown.current) setSaving(false);
  };

  const row = "flex items-center justify-between gap-6 border-b border-[#E6E0D6] py-[18px] last:border-b-0";
  return (
    <section>
      <h2 className="font-serif text-[28px]">Conta</h2>
      <div className="mt-3 mb-[22px] h-px bg-[#ECE7DD]" />
      <div className="rounded-[14px] bg-[#F4F1EA] px-[22px]">
        <div className={row}>
          <label htmlFor={nameId} className="text-[15px] font-medium text-[#1B1B1A]">
            Nome
          </label>
          <input
            id={nameId}
            value={name}
            maxLength={120}
            disabled={!user || saving}
            onChange={(e) => setName(e.target.value)}
            className="w-[240px] rounded-[9px] border border-[#E0DBCF] bg-white px-3 py-2 text-[14px] focus:border-[#C9C3B6] focus:outline-none disabled:text-[#A6A196]"
          />
        </div>
        <div className={row}>
          <span className="text-[15px] font-medium text-[#1B1B1A]">E-mail</span>
          <div className="text-right">
            <div className="text-[14px] text-[#6B6B66]">{user ? user.email : "Dados da conta indisponíveis no momento."}</div>
            {user && <div className="text-[12px] text-[#A6A196]">O e-mail não pode ser alterado por aqui.</div>}
          </div>
        </div>
        <div className={row}>
          <span className="text-[15px] font-medium text-[#1B1B1A]">Foto de perfil</span>
          <UserAvatar user={user} size={40} />
        </div>
      </div>
      {failed && (
        <p role="alert" className="mt-3 text-[13px] text-[#B3423E]">
          Não foi possível salvar. Tente novamente.
        </p>
      )}
      <div className="mt-6 flex justify-between">
        <button
          type="button"
          disabled={saving}
          onClick={() => useUiStore.getState().setSignOutDialogOpen(true)}
          className="rounded-[10px] bg-[#EDEAE2] px-4 py-2 text-[14px] font-semibold text-[#1B1B1A] hover:bg-[#E4E0D6]"
        >
          Sair
        </button>
        <button
          type="button"
          disabled={!canSave}
          aria-busy={saving}
          onClick={() => void save()}
          className="flex items-center gap-2 rounded-[10px] bg-[#1B1B1A] px-4 py-2 text-[14px] font-semibold text-white hover:bg-[#33322F] disabled:bg-[#B7B0A4]"
        >
          {saving && <Loader2 size={14} className="animate-spin" aria-hidden="true" />}
          {saving ? "Salvando…" : "Salvar"}
        </button>
      </div>
    </section>
  );
}
