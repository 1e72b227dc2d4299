import { describe, expect, it } from "vitest";

import { formatHotkey } from "../lib/hotkey";
import { friendlyError } from "./friendly-error";
import { configFromLanguage, languageFromConfig, nextLanguage } from "./language-switcher";
import { deviceDisplayName, micIssueTexts } from "./mic-muted-toast";
import { updateToastContext } from "./update-toast";
import { formatResetsAt } from "./word-limit-toast";

describe("friendlyError", () => {
  it.each([
    [undefined, "Algo deu errado. Tente novamente."],
    [null, "Algo deu errado. Tente novamente."],
    ["", "Algo deu errado. Tente novamente."],
    ["   ", "Algo deu errado. Tente novamente."],
    ["Microfone indisponível: device busy", "Microfone indisponível: device busy"],
    ["OpenAI API key not configured. Add it in Settings.", "Configure sua chave de API nas Configurações."],
    ["Groq key not configured. Set GROQ_API_KEY", "Configure sua chave de API nas Configurações."],
    ["audio thread not initialized", "Falha no áudio — reinicie o app."],
    ["Failed to start audio: x", "Falha no áudio — reinicie o app."],
    ["Hotkey registration failed: grab refused", "Algo deu errado. Tente novamente."],
    ["Não autorizado", "Não autorizado"],
    ["Entre na sua conta para usar o DuzivurOveri.", "Algo deu errado. Tente novamente."],
    ["sem PERMISSAO", "sem PERMISSAO"],
    ["Falha ao capturar", "Falha ao capturar"],
    ["network down", "Algo deu errado. Tente novamente."],
  ])("%j → %j", (raw, shown) => expect(friendlyError(raw)).toBe(shown));
});

describe("formatHotkey", () => {
  it.each([
    ["Ctrl+Win", "Ctrl + Win"],
    ["CommandOrControl+Shift+Space", "Ctrl + Shift + Space"],
    [" Super + Alt ", "Win + Alt"],
    ["CmdOrCtrl+Option+AltGraph", "Ctrl + Alt + AltGr"],
    ["Command+Meta+Windows+Control", "Cmd + Win + Win + Ctrl"],
    ["AltRight", "AltRight"],
    ["Ctrl++", "Ctrl"],
    ["", ""],
    ["control+super", "control + super"],
    ["toString+constructor", "toString + constructor"],
  ])("%j → %j", (chord, label) => expect(formatHotkey(chord)).toBe(label));
});

describe("language mapping", () => {
  it.each([
    ["en", "en"],
    ["pt", "pt"],
    ["", "auto"],
    ["auto", "auto"],
    ["es", "pt"],
  ] as const)("settings %j read as %j", (value, language) => expect(languageFromConfig(value)).toBe(language));

  it("steps auto → en → pt → auto and writes auto as the empty text", () => {
    expect([nextLanguage("auto"), nextLanguage("en"), nextLanguage("pt")]).toEqual(["en", "pt", "auto"]);
    expect([configFromLanguage("auto"), configFromLanguage("en"), configFromLanguage("pt")]).toEqual(["", "en", "pt"]);
    // A stored "es" shows PT; one click goes on to automatic detection.
    expect(configFromLanguage(nextLanguage(languageFromConfig("es")))).toBe("");
  });
});

describe("notice texts", () => {
  it.each([
    ["default", "do dispositivo padrão"],
    ["  ", "do dispositivo padrão"],
    ["", "do dispositivo padrão"],
    ["Mic X", 'de "Mic X"'],
  ])("device %j → %j", (device, phrase) => expect(deviceDisplayName(device)).toBe(phrase));

  it("mic issue texts by reason", () => {
    expect(micIssueTexts("capture-error", "default")).toEqual({
      title: "Microfone indisponível",
      context: "Não conseguimos abrir do dispositivo padrão. Verifique se ele está conectado e se o sistema permite o acesso.",
    });
    expect(micIssueTexts("no-speech", "Mic X")).toEqual({
      title: "Seu microfone está mudo?",
      context: 'Não captamos nenhum áudio de "Mic X"',
    });
  });

  it("reset time: pt-BR day, month, hour and minute; em breve when unknown", () => {
    const at = new Date(2026, 11, 28, 9, 5).getTime();
    expect(formatResetsAt(at)).toBe("28/12, 09:05");
    expect(formatResetsAt(0)).toBe("em breve");
    expect(formatResetsAt(-5)).toBe("em breve");
    expect(formatResetsAt(Number.NaN)).toBe("em breve");
  });

  it("update card context line by phase", () => {
    expect(updateToastContext("available", null, "1.2.0")).toBe("DuzivurOveri v1.2.0 está pronta para instalar.");
    expect(updateToastContext("installing", null, "1.2.0")).toBe("Baixando…");
    expect(updateToastContext("installing", 42, "1.2.0")).toBe("Baixando… 42%");
    expect(updateToastContext("restarting", 100, "1.2.0")).toBe("Instalado. Reiniciando…");
  });
});
