/** The development waveform lab; no window of this build opens it. */
export default function HarnessApp() {
  return (
    <div data-view="harness" className="flex h-full w-full items-center justify-center bg-black text-sm">
      Waveform lab
    </div>
  );
}
