// The message the pill shows for an error text from the core or from a failed call.

const FALLBACK = "Algo deu errado. Tente novamente.";

const RULES: readonly [RegExp, string][] = [
  [/API key not configured|not configured\. Add it in Settings|not configured\. Set /i, "Configure sua chave de API nas Configurações."],
  [/Audio thread not initialized|Failed to start audio|audio pipeline/i, "Falha no áudio — reinicie o app."],
];

// Texts the core already wrote in Portuguese are shown as they are.
const PORTUGUESE = /[áàâãéêíóôõúç]|Microfone|Falha|indisponível|permiss/i;

export function friendlyError(raw?: string | null): string {
  if (raw == null || raw.trim() === "") return FALLBACK;
  for (const [pattern, message] of RULES) if (pattern.test(raw)) return message;
  return PORTUGUESE.test(raw) ? raw : FALLBACK;
}
