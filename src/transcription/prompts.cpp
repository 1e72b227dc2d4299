#include "transcription/prompts.hpp"

#include <array>
#include <string>

#include "util/unicode.hpp"

namespace duz::transcription {

namespace {

constexpr std::string_view kPortuguese =
    "Olá, tudo bem? Então, vamos começar. Primeiro eu reviso o texto, depois envio o resumo. "
    "Não se preocupe, está tudo certo. Depois vou mergear a worktree, revisar o commit, "
    "atualizar a branch e abrir o pull request no repositório antes do deploy.";
constexpr std::string_view kEnglish =
    "Hello, how are you? So, let's get started. First I review the text, then I send the "
    "summary. Don't worry, everything is fine. Then I will merge the worktree, review the "
    "commit, update the branch and open the pull request in the repository before the deploy.";
constexpr std::string_view kSpanish =
    "Hola, ¿qué tal? Entonces, vamos a empezar. Primero reviso el texto, después envío el "
    "resumen. No te preocupes, todo está bien.";
constexpr std::string_view kFrench =
    "Bonjour, comment ça va ? Alors, on commence. D'abord je relis le texte, ensuite j'envoie "
    "le résumé. Ne t'inquiète pas, tout va bien.";
constexpr std::string_view kGerman =
    "Hallo, wie geht es dir? Also, fangen wir an. Zuerst lese ich den Text, dann schicke ich "
    "die Zusammenfassung. Keine Sorge, alles ist in Ordnung.";
constexpr std::string_view kItalian =
    "Ciao, come stai? Allora, cominciamo. Prima rileggo il testo, poi mando il riassunto. "
    "Non preoccuparti, va tutto bene.";

struct Entry {
  std::string_view code;
  std::string_view passage;
};

constexpr std::array<Entry, 7> kPassages{{
    {"pt", kPortuguese},
    {"pt-br", kPortuguese},
    {"en", kEnglish},
    {"es", kSpanish},
    {"fr", kFrench},
    {"de", kGerman},
    {"it", kItalian},
}};

}  // namespace

std::optional<std::string_view> style_prompt_for_language(std::string_view code) {
  auto trimmed = unicode::trim(code);
  if (trimmed.empty()) return std::nullopt;
  // Only ASCII capitals fold: a code with other characters matches no entry anyway.
  std::string key(trimmed);
  for (auto& c : key) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (const auto& entry : kPassages) {
    if (entry.code == key) return entry.passage;
  }
  return std::nullopt;
}

}  // namespace duz::transcription
