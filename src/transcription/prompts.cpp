// Stand-in for the style prompts (replaced by the real module at merge).
#include "transcription/prompts.hpp"

#include <string>

#include "util/unicode.hpp"

namespace duz::transcription {

// The code is trimmed and lowercased, then compared whole, so " PT-BR " finds the Portuguese
// passage while "en-US" finds nothing. The views returned point at string literals, not at the
// local copy `c`, so they stay valid after the call.
std::optional<std::string_view> style_prompt_for_language(std::string_view code) {
  std::string c(unicode::trim(code));
  // Only ASCII letters are folded, which is enough because the codes compared below are plain
  // ASCII.
  for (auto& ch : c) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  // Portuguese is the one language matched with a region as well; a regional form of another
  // language needs its own comparison here.
  if (c == "pt" || c == "pt-br") {
    return "Olá, tudo bem? Então, vamos começar. Primeiro eu reviso o texto, depois envio o resumo. Não se "
           "preocupe, está tudo certo. Depois vou mergear a worktree, revisar o commit, atualizar a branch e abrir o "
           "pull request no repositório antes do deploy.";
  }
  if (c == "en") {
    return "Hello, how are you? So, let's get started. First I review the text, then I send the summary. Don't "
           "worry, everything is fine. Then I will merge the worktree, review the commit, update the branch and open "
           "the pull request in the repository before the deploy.";
  }
  if (c == "es") {
    return "Hola, ¿qué tal? Entonces, vamos a empezar. Primero reviso el texto, después envío el resumen. No te "
           "preocupes, todo está bien.";
  }
  if (c == "fr") {
    return "Bonjour, comment ça va ? Alors, on commence. D'abord je relis le texte, ensuite j'envoie le résumé. Ne "
           "t'inquiète pas, tout va bien.";
  }
  if (c == "de") {
    return "Hallo, wie geht es dir? Also, fangen wir an. Zuerst lese ich den Text, dann schicke ich die "
           "Zusammenfassung. Keine Sorge, alles ist in Ordnung.";
  }
  if (c == "it") {
    return "Ciao, come stai? Allora, cominciamo. Prima rileggo il testo, poi mando il riassunto. Non preoccuparti, "
           "va tutto bene.";
  }
  // An empty or unlisted code ends here, so callers must handle having no passage.
  return std::nullopt;
}

}  // namespace duz::transcription
