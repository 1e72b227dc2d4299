// The sign-in screen: the one thing a signed-out dashboard shows.
import { cn } from "@velmora/ui/cn";
import { AlertCircle, ArrowUpRight, ChevronRight, Copy, Loader2 } from "lucide-react";

import appIcon from "../assets/app-icon.png";
import type { VelmoraMeResponse } from "../lib/auth-client";
import { DRAG_REGION_ATTRIBUTE } from "../lib/platform";
import { formatRemaining, useBrowserLoginFlow } from "./use-browser-login-flow";
import { useLeaveThenEnter } from "./use-leave-then-enter";
import { WindowCaptionButtons } from "./WindowCaptionButtons";

export interface OnboardingSignInProps {
  onAuthenticated(me: VelmoraMeResponse): void;
}

const STEPS = ["CONTA", "PERMISSÕES", "CONFIGURAR", "APRENDER", "PERSONALIZAR"];
const drag = { [DRAG_REGION_ATTRIBUTE]: "" };
const ignore = () => undefined;
const ACTION_LEAVE_MS = 180;
const actionLeaveMs = () => ACTION_LEAVE_MS;

export function OnboardingSignIn({ onAuthenticated }: OnboardingSignInProps) {
  const flow = useBrowserLoginFlow(onAuthenticated);
  const offline = flow.apiOnline === false;
  // The old content leaves before the new one enters.
  const action = useLeaveThenEnter(flow.phase === "waiting" || flow.phase === "completing" ? flow.phase : "button", actionLeaveMs);

  return (
    <div data-view="sign-in" className="flex h-full w-full flex-col bg-[#FBFAF7] text-[#1B1B1A]">
      <header {...drag} className="relative flex h-[52px] shrink-0 items-center justify-center border-b border-[#ECE7DD]">
        <ol className="flex items-center gap-[14px] text-[12px] tracking-[0.1em]">
          {STEPS.map((step, i) => (
            <li key={step} className="flex items-center gap-[14px]">
              {i > 0 && <ChevronRight size={13} stroke="#C9C3B6" aria-hidden="true" />}
              <span className={i === 0 ? "font-bold text-[#1B1B1A]" : "font-semibold text-[#B4AEA1]"}>{step}</span>
            </li>
          ))}
        </ol>
        <div className="absolute top-0 right-0 h-full">
          <WindowCaptionButtons />
        </div>
      </header>
      <div className="flex min-h-0 flex-1">
        <section className="flex w-[46%] flex-col justify-center px-[54px] py-[56px]">
          <div className="flex items-center gap-2">
            <img src={appIcon} alt="" width={22} height={22} />
            <span className="text-[20px] font-bold">DuzivurOveri</span>
          </div>
          <h1 className="mt-8 text-[34px] font-bold">Vamos começar</h1>
          <p className="mt-2 text-[16px] text-[#6B6B66]">Escreva mais rápido em qualquer app usando sua voz.</p>
          <div className="mt-8 max-w-[340px]">
            {/* One grid cell: the live content over a hidden copy of the tallest state, so the
                area keeps one height and the centred column holds still as the states swap. */}
            <div data-sign-in-action="" className="grid">
              <div className="invisible [grid-area:1/1]" aria-hidden="true" inert>
                <WaitingAction remaining="(00:00)" linkCopied={false} onCancel={ignore} onCopy={ignore} still />
              </div>
              <div
                key={action.key}
                className={cn("[grid-area:1/1]", action.leaving ? "sign-in-action-leave" : "sign-in-action")}
                inert={action.leaving}
              >
                {action.key === "waiting" ? (
                  <WaitingAction
                    remaining={flow.remainingSeconds === null ? "…" : `(${formatRemaining(flow.remainingSeconds)})`}
                    linkCopied={flow.linkCopied}
                    onCancel={flow.cancel}
                    onCopy={flow.copyLink}
                  />
                ) : action.key === "completing" ? (
                  <div role="status" aria-live="polite" aria-busy="true" className="flex items-center gap-2 text-[15px] font-semibold">
                    <Loader2 size={16} className="animate-spin" aria-hidden="true" />
                    <span>Concluindo login…</span>
                  </div>
                ) : (
                  <button
                    type="button"
                    onClick={flow.start}
                    disabled={flow.busy || offline}
                    className={cn(
                      "flex w-full items-center justify-center gap-2 rounded-[13px] bg-[#1B1B1A] py-3 text-[15px] font-semibold text-white hover:bg-[#33322F]",
                      "disabled:cursor-not-allowed disabled:opacity-60 disabled:hover:bg-[#1B1B1A]",
                    )}
                  >
                    Entrar pelo navegador
                    <ArrowUpRight size={16} aria-hidden="true" />
                  </button>
                )}
              </div>
            </div>
            {flow.error && (
              <div
                role="alert"
                className="mt-4 flex items-start gap-2 rounded-[10px] border border-[#ED5C57]/30 bg-[#ED5C57]/10 px-3 py-2 text-[13px] text-[#B3423E]"
              >
                <AlertCircle size={16} className="mt-[1px] shrink-0" aria-hidden="true" />
                <span>{flow.error}</span>
              </div>
            )}
            {offline && (
              <p className="mt-4 text-[13px] text-[#B3423E]">
                Sem conexão com o servidor do Velmora. Verifique sua internet e tente novamente.
              </p>
            )}
          </div>
          <p className="mt-8 text-[13px] text-[#8A857A]">
            Ao entrar, você concorda com nossos <span className="font-semibold text-[#1B1B1A]">Termos de Serviço</span> e{" "}
            <span className="font-semibold text-[#1B1B1A]">Política de Privacidade</span>.
          </p>
        </section>
        <section className="sign-in-art relative flex flex-1 items-center justify-center">
          <p className="max-w-[420px] text-center font-serif text-[26px] text-[#F3F1EC] [text-shadow:0_2px_12px_rgba(0,0,0,0.35)]">
            Fale, e receba o texto perfeitamente formatado
          </p>
          <div className="absolute bottom-4 flex gap-2" aria-hidden="true">
            <span className="h-[6px] w-4 rounded-full bg-white" />
            <span className="h-[6px] w-[6px] rounded-full bg-white/50" />
            <span className="h-[6px] w-[6px] rounded-full bg-white/50" />
            <span className="h-[6px] w-[6px] rounded-full bg-white/50" />
          </div>
        </section>
      </div>
    </div>
  );
}

/**
 * The action area while the browser login waits: countdown, cancel and the copyable link. The
 * hidden copy that holds the area's height draws a still spinner (nothing runs while idle).
 */
function WaitingAction(props: { remaining: string; linkCopied: boolean; onCancel: () => void; onCopy: () => void; still?: boolean }) {
  return (
    <div role="status" aria-live="polite" aria-busy="true" className="flex flex-col gap-3">
      <div className="flex items-center gap-2 text-[15px] font-semibold">
        <Loader2 size={16} className={props.still ? undefined : "animate-spin"} aria-hidden="true" />
        <span>Aguardando aprovação no navegador {props.remaining}</span>
      </div>
      <p className="text-[13px] text-[#8A857A]">Conclua o login na página que abrimos. O app detecta a aprovação automaticamente.</p>
      <div className="flex items-center gap-4">
        <button type="button" onClick={props.onCancel} className="rounded-[10px] border border-[#D9D3C7] px-4 py-2 text-[14px] font-semibold">
          Cancelar
        </button>
        <button
          type="button"
          onClick={props.onCopy}
          className="flex items-center gap-1 text-[13px] font-semibold underline-offset-2 hover:underline"
        >
          <Copy size={14} aria-hidden="true" />
          {props.linkCopied ? "Link copiado" : "Copiar link de aprovação"}
        </button>
      </div>
    </div>
  );
}
