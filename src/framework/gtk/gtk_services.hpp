#pragma once
// The framework services of the GTK host (internal to src/framework/gtk).
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/services.hpp"
#include "util/recovering_mutex.hpp"

namespace duz::framework::gtk {

class GtkApp;

// The scheme of `text` when it parses as an absolute URL ("velmora-voice" of
// "VELMORA-VOICE://x", lower-cased), else none.
std::optional<std::string> url_scheme(std::string_view text);
// Whether `text` is a URL of one of `schemes` (lower-case scheme names).
bool is_deep_link(std::string_view text, const std::vector<std::string>& schemes);

// Deep links: the links the program was started with, and those of a second start that
// handed over exactly one argument that is a link of a registered scheme.
class GtkDeepLinks final : public DeepLinkService {
 public:
  GtkDeepLinks(std::weak_ptr<GtkApp> app, std::vector<std::string> schemes);
  std::optional<std::vector<std::string>> current() const override;
  void on_open_url(std::function<void(const std::vector<std::string>&)> handler) override;

  // The program's own command line (program path first).
  void start_with(const std::vector<std::string>& argv);
  // A second start's command line: recorded and announced as "deep-link://new-url".
  void second_instance(const std::vector<std::string>& argv);
  bool is_deep_link(std::string_view text) const;

 private:
  std::weak_ptr<GtkApp> app_;
  std::vector<std::string> schemes_;
  struct State {
    std::optional<std::vector<std::string>> current;
    std::vector<std::function<void(const std::vector<std::string>&)>> handlers;
  };
  mutable RecoveringMutex<State> state_{"deep links"};
};

// Makes this program the user's handler of `schemes` ("velmora-voice" links open it): a
// desktop entry "<identifier>.desktop" in the user's applications folder naming this
// program file, and the default-application entries of "mimeapps.list". Files are rewritten
// only when their content changes.
ServiceResult register_scheme_handlers(const std::string& identifier, const std::string& product_name,
                                       const std::vector<std::string>& schemes);
// The desktop entry text for `program` (quoted as desktop entries require).
std::string scheme_handler_entry(const std::string& product_name, const std::string& program,
                                 const std::vector<std::string>& schemes);

std::shared_ptr<OpenerService> make_opener(std::weak_ptr<GtkApp> app);
std::shared_ptr<NotificationService> make_notifications(std::string app_name);
std::shared_ptr<ProcessService> make_process(std::weak_ptr<GtkApp> app);
// JSON files in `folder` (created on the first save).
std::shared_ptr<StoreFileService> make_store_files(std::string folder);

}  // namespace duz::framework::gtk
