// The agent's own texts outside the page (tray menu and status lines, the update notification), in English
// and Russian. Any other language shows English.
#pragma once

#include <shared_mutex>
#include <string>
#include <string_view>

namespace qm::i18n {

using Key = std::string_view;

class Translator {
 public:
  // Sets the language when the table has it, otherwise English.
  void SetLanguage(std::string_view code);
  // The current language: "en" or "ru" once set, "" before.
  std::string Language() const;
  // The text of key in the current language, else in English, else the key itself. Texts holding "%s" are
  // filled by the caller.
  std::string T(Key key) const;

 private:
  mutable std::shared_mutex mu_;
  std::string lang_;
};

}  // namespace qm::i18n
