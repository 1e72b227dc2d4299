// Short display labels of stored chords, as the pill's tooltip and the settings dialog show them.

const TOKEN_LABELS: Readonly<Record<string, string>> = {
  CommandOrControl: "Ctrl",
  CmdOrCtrl: "Ctrl",
  CmdOrControl: "Ctrl",
  CommandOrCtrl: "Ctrl",
  Control: "Ctrl",
  Command: "Cmd",
  Super: "Win",
  Meta: "Win",
  Windows: "Win",
  AltGraph: "AltGr",
  Option: "Alt",
};

/** "CommandOrControl+Shift+Space" → "Ctrl + Shift + Space"; unknown tokens stay as written. */
export function formatHotkey(chord: string): string {
  return chord
    .split("+")
    .map((piece) => piece.trim())
    .filter((piece) => piece.length > 0)
    .map((piece) => (Object.hasOwn(TOKEN_LABELS, piece) ? TOKEN_LABELS[piece] : piece))
    .join(" + ");
}
