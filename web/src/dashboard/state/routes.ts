// The dashboard's routes in sidebar order, with their labels.

export const ROUTES = ["home", "insights", "dictionary", "snippets", "style", "transforms", "scratchpad"] as const;

export type Route = (typeof ROUTES)[number];

export const ROUTE_LABELS: Record<Route, string> = {
  home: "Início",
  insights: "Insights",
  dictionary: "Dicionário",
  snippets: "Snippets",
  style: "Estilo",
  transforms: "Transformações",
  scratchpad: "Rascunho",
};
