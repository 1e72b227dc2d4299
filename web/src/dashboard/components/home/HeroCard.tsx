export function HeroCard() {
  return (
    <section className="vv-hero relative mb-[34px] h-[208px] shrink-0 overflow-hidden rounded-[16px] bg-[var(--vv-hero)]">
      <div className="vv-hero-glow absolute inset-y-0 right-0 left-[36%]" aria-hidden="true" />
      <div className="vv-hero-lines absolute inset-y-0 right-0 left-[34%]" aria-hidden="true" />
      <div className="vv-hero-fade absolute inset-0" aria-hidden="true" />
      <div className="relative flex h-full flex-col justify-center gap-3 px-[36px]">
        <h2 className="font-serif text-[29px] leading-[1.05] text-[#f3f1ec]">
          Faça o Velmora soar como <em>você</em>
        </h2>
        <p className="text-[14px] text-[#cfcbc3]">Configure estilos de escrita para cada aplicativo.</p>
        <div className="relative self-start">
          <button type="button" className="rounded-[10px] bg-[#edeae2] px-4 py-2 text-[13.5px] font-semibold text-[#1b1b1a]">
            Começar agora
          </button>
          <span
            aria-hidden="true"
            className="absolute -right-2 -bottom-[2px] h-4 w-4 translate-x-1/2 translate-y-1/2 rounded-full bg-[var(--vv-purple)] shadow-[0_0_0_4px_rgba(139,92,246,0.28)]"
          />
        </div>
      </div>
    </section>
  );
}
