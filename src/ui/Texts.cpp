#include "ui/Texts.h"

#include <array>

namespace quendix::ui {
namespace {

struct Pair {
  Text key;
  const char* turkish;
  const char* english;
};

// Turkish first, English second. Upper-case Turkish headings are literals (dotted İ), never
// computed.
constexpr std::array<Pair, static_cast<size_t>(Text::kCount)> kTexts = {{
    {Text::NavDashboard, "Ana Sayfa", "Dashboard"},
    {Text::NavRecent, "Son Bağlantılar", "Recent Connections"},
    {Text::NavSessionLog, "Oturum Günlüğü", "Session Log"},
    {Text::NavAddressBook, "Adres Defteri", "Address Book"},
    {Text::NavSecurity, "Güvenlik", "Security"},
    {Text::NavSettings, "Ayarlar", "Settings"},
    {Text::NavIdentity, "Kimlik", "Identity"},
    {Text::NavMyAccount, "Hesabım", "My Account"},
    {Text::NavUpdates, "Güncellemeler", "Updates"},
    {Text::NavAbout, "Hakkında", "About"},
    {Text::StateConnected, "Bağlı", "Connected"},
    {Text::StateOnline, "Çevrimiçi", "Online"},
    {Text::StateConnecting, "Bağlanıyor...", "Connecting..."},
    {Text::ThisDevice, "BU CİHAZ", "THIS DEVICE"},
    {Text::YourId, "Kimliğiniz", "Your ID"},
    {Text::Copied, "Tamam!", "Copied!"},
    {Text::Copy, "Kopyala", "Copy"},
    {Text::RemoteDevice, "UZAK CİHAZ", "REMOTE DEVICE"},
    {Text::ConnectRemotely, "Uzaktan Bağlan", "Connect Remotely"},
    {Text::RemoteId, "Uzak Kimlik", "Remote ID"},
    {Text::Connect, "Bağlan", "Connect"},
    {Text::ActiveSessions, "AKTİF OTURUMLAR", "ACTIVE SESSIONS"},
    {Text::NoActiveSessions, "Aktif oturum yok", "No active sessions"},
    {Text::EnterRemoteId, "Lütfen bir uzak kimlik girin", "Please enter a remote ID"},
    {Text::IdMustBe9Digits, "Kimlik 9 haneli olmalıdır", "ID must be 9 digits"},
    {Text::CannotConnectToOwnId, "Kendi kimliğinize bağlanamazsınız",
     "You cannot connect to your own ID"},
    {Text::Connecting, "Bağlanıyor...", "Connecting..."},
    {Text::Authenticating, "Doğrulanıyor...", "Authenticating..."},
    {Text::ConnectedStreaming, "Bağlı — yayında", "Connected — streaming"},
    {Text::ReadyForConnection, "Bağlantı için hazır", "Ready for connection"},
    {Text::EnterPassword, "Şifre girin", "Enter password"},
    {Text::WrongPassword, "Wrong password — try again", "Wrong password — try again"},
    {Text::Password, "Şifre", "Password"},
    {Text::Cancel, "İptal", "Cancel"},
    {Text::AutoRejectIn, "Otomatik red: ", "Auto-reject in "},
    {Text::SelectRecordingFolder, "Kayıt Klasörünü Seçin", "Select Recording Folder"},
    {Text::ConnectionRequest, "Bağlantı İsteği", "Connection Request"},
    {Text::WantsToConnect, "bilgisayarınıza bağlanmak istiyor",
     "wants to connect to your computer"},
    {Text::Reject, "Reddet", "Reject"},
    {Text::Accept, "Kabul Et", "Accept"},
    {Text::SelectProfilePicture, "Profil Fotoğrafı Seçin", "Select Profile Picture"},
}};

const Pair& pair(Text key) { return kTexts[static_cast<size_t>(key)]; }

// The table is indexed by key: a row out of place would show another text.
constexpr bool tableInOrder() {
  for (size_t i = 0; i < kTexts.size(); ++i) {
    if (static_cast<size_t>(kTexts[i].key) != i) return false;
  }
  return true;
}
static_assert(tableInOrder(), "text table rows must follow the order of Text");

}  // namespace

const char* tx(Text key, int english) {
  return english != 0 ? pair(key).english : pair(key).turkish;
}
const char* textTurkish(Text key) { return pair(key).turkish; }
const char* textEnglish(Text key) { return pair(key).english; }

std::string activeSessionsHeader(size_t count, int english) {
  std::string header = tx(Text::ActiveSessions, english);
  if (count > 0) header += " (" + std::to_string(count) + ")";
  return header;
}

std::string autoRejectText(int remainingSeconds, int english) {
  return std::string(tx(Text::AutoRejectIn, english)) + std::to_string(remainingSeconds) + "s";
}

}  // namespace quendix::ui
