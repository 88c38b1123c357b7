/*
 * Keeps the fixed texts in English and Russian and looks them up for the language chosen at run
 * time. SetLanguage stores the code under an exclusive lock; T copies it through Language under a
 * shared one. The table itself is read without a lock, as it does not change once it is built.
 */
#include "i18n/i18n.h"

#include <map>
#include <mutex>

namespace qm::i18n {

namespace {

using Table = std::map<std::string_view, std::map<std::string_view, std::string_view, std::less<>>, std::less<>>;

// Built on the first call and kept from then on. Keys and texts are views of string literals,
// which live as long as the program; a view of a temporary string would dangle.
const Table& Texts() {
  static const Table table{
      {"en",
       {
           {"tray.printServer", "Print server"},
           {"tray.cashServer", "Cash server"},
           {"tray.register", "ELZAB register"},
           {"tray.openWindow", "Open window"},
           {"tray.testRegister", "Test register"},
           {"tray.reconnect", "Reconnect"},
           {"tray.showLogs", "Show logs"},
           {"tray.quit", "Quit"},
           {"status.connected", "connected"},
           {"status.connecting", "connecting…"},
           {"status.reconnecting", "reconnecting…"},
           {"status.error", "error"},
           {"status.disconnected", "disconnected"},
           {"register.connected", "connected"},
           {"register.waiting", "waiting"},
           {"update.notifyTitle", "Quillmark update available"},
           {"update.notifyMessage", "Version %s is ready to install"},
       }},
      {"ru",
       {
           {"tray.printServer", "Сервер печати"},
           {"tray.cashServer", "Сервер кассы"},
           {"tray.register", "Касса ELZAB"},
           {"tray.openWindow", "Открыть окно"},
           {"tray.testRegister", "Тест кассы"},
           {"tray.reconnect", "Переподключить"},
           {"tray.showLogs", "Показать логи"},
           {"tray.quit", "Выйти"},
           {"status.connected", "подключено"},
           {"status.connecting", "подключение…"},
           {"status.reconnecting", "переподключение…"},
           {"status.error", "ошибка"},
           {"status.disconnected", "отключено"},
           {"register.connected", "подключена"},
           {"register.waiting", "ожидание"},
           {"update.notifyTitle", "Доступно обновление Quillmark"},
           {"update.notifyMessage", "Версия %s готова к установке"},
       }},
  };
  return table;
}

}  // namespace

void Translator::SetLanguage(std::string_view code) {
  // The match is exact: "ru" is kept, while "RU" or "ru-RU" becomes "en".
  std::string_view lang = Texts().contains(code) ? code : "en";
  std::unique_lock<std::shared_mutex> g(mu_);
  lang_ = lang;
}

// Returns a copy, because a reference to lang_ would be read after the lock is gone.
std::string Translator::Language() const {
  std::shared_lock<std::shared_mutex> g(mu_);
  return lang_;
}

std::string Translator::T(Key key) const {
  std::string lang = Language();  // read once: one call never mixes languages
  const Table& t = Texts();
  if (auto l = t.find(lang); l != t.end()) {
    if (auto it = l->second.find(key); it != l->second.end()) return std::string(it->second);
  }
  // Dereferenced without a check, so "en" must stay in the table. Before SetLanguage is called,
  // lang is not in the table and T gets its text here.
  const auto& en = t.find(std::string_view("en"))->second;
  if (auto it = en.find(key); it != en.end()) return std::string(it->second);
  return std::string(key);
}

}  // namespace qm::i18n
