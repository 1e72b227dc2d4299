import "./dashboard.css";

/** The dashboard window's view: the light theme around the shell. */
export default function Dashboard() {
  return (
    <div data-theme="voice-light" data-view="dashboard" className="flex h-full w-full bg-[var(--vv-bg)] text-[var(--vv-fg)]">
      <main className="m-auto font-serif text-base">DuzivurOveri</main>
    </div>
  );
}
