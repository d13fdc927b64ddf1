/*
 * Turns a Text key, or an error that arrives in English, into the Turkish or English wording to
 * show. The keyed wordings sit in one constant table where a row's number equals the key's enum
 * value, so pair() finds a row by indexing and tx() then picks the column. Errors take another
 * path: updateErrorText() and hostRefusalText() compare them with short lists of their own. Those
 * comparisons depend on exact spelling, so a reworded incoming message has to be reworded here
 * too.
 */
#include "ui/Texts.h"

#include <array>
#include <string_view>

namespace quendix::ui {
namespace {

// One row of the table, both wordings side by side. Some rows are fragments that code joins to a
// number, so their spaces count: MinutesAgo begins with a space to give "7 min ago", while
// HoursAgo has none and gives "7h ago".
struct Pair {
  // Repeats the row's position in the enum. Lookups never read it; it lets tableInOrder() compare
  // it with the index.
  Text key;
  const char* turkish;
  // Both texts have the same type, so a row with its two wordings swapped would still compile;
  // tableInOrder() looks at the key alone.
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
    // ---- Pages and dialogs: Address Book, device dialog, lists, Settings .. About.
    {Text::AddDevice, "Cihaz Ekle", "Add Device"},
    {Text::NoSavedDevices, "Kayıtlı cihaz yok", "No saved devices"},
    {Text::AddDevicesHint, "Kimlik girmeden hızlıca bağlanmak için cihaz ekleyin",
     "Add devices to quickly connect without entering an ID"},
    {Text::EditDevice, "Cihazı Düzenle", "Edit Device"},
    {Text::DeviceName, "Cihaz Adı", "Device Name"},
    {Text::DeviceNamePlaceholder, "ör. Ofis PC", "e.g. Office PC"},
    {Text::DeviceId, "Cihaz Kimliği", "Device ID"},
    {Text::DeviceIdPlaceholder, "9 haneli uzak kimlik", "9-digit remote ID"},
    {Text::UnattendedPasswordOptional, "Gözetimsiz Erişim Şifresi (isteğe bağlı)",
     "Unattended Access Password (optional)"},
    {Text::UnattendedPasswordPlaceholder, "Gözetimsiz şifre", "Unattended password"},
    {Text::Save, "Kaydet", "Save"},
    {Text::Delete, "Sil", "Delete"},
    {Text::TranslateKeys, "Tuşları Çevir", "Translate Keys"},
    {Text::SendKeyCombinations, "Tuş Kombinasyonlarını Gönder", "Send Key Combinations"},
    {Text::LogOff, "Kapalı", "Off"},
    {Text::LogBasic, "Temel", "Basic"},
    {Text::LogVerbose, "Ayrıntılı", "Verbose"},
    {Text::ComputerName, "Bilgisayar Adı", "Computer Name"},
    {Text::Nickname, "Takma Ad", "Nickname"},
    {Text::PrimaryMonitorDefault, "Ana Ekran (varsayılan)", "Primary Monitor (default)"},
    {Text::ApplicationHeading, "UYGULAMA", "APPLICATION"},
    {Text::ApplicationSubtitle, "Yazılım bilgileri ve sürüm detayları",
     "Software information and version details"},
    {Text::ApplicationLabel, "Uygulama", "Application"},
    {Text::ApplicationName, "Quendix Uzak Masaüstü", "Quendix Remote Desktop"},
    {Text::VersionLabel, "Sürüm", "Version"},
    {Text::WebsiteLabel, "Web Sitesi", "Website"},
    {Text::CompanyHeading, "ŞİRKET", "COMPANY"},
    {Text::CompanySubtitle, "Geliştirici ve yayıncı bilgileri",
     "Developer and publisher information"},
    {Text::DeveloperLabel, "Geliştirici", "Developer"},
    {Text::LocationLabel, "Konum", "Location"},
    {Text::ConnectionHeading, "BAĞLANTI", "CONNECTION"},
    {Text::ConnectionSubtitle, "Sunucu ve proxy yapılandırması", "Server and proxy configuration"},
    {Text::DisplayHeading, "GÖRÜNTÜ", "DISPLAY"},
    {Text::DisplaySubtitle, "Görsel ve çözünürlük ayarları", "Visual and resolution settings"},
    {Text::InputHeading, "GİRİŞ", "INPUT"},
    {Text::InputSubtitle, "Klavye, pano ve ses", "Keyboard, clipboard and audio"},
    {Text::GeneralHeading, "GENEL", "GENERAL"},
    {Text::GeneralSubtitle, "Dil, başlangıç ve günlük", "Language, startup and logging"},
    {Text::RecordingHeading, "KAYIT", "RECORDING"},
    {Text::RecordingSubtitle, "Oturum kayıt seçenekleri", "Session recording options"},
    {Text::ServerLabel, "Sunucu", "Server"},
    {Text::ServerPlaceholder, "Bağlantı Sunucusu", "Connection Server"},
    {Text::ProxyHostPlaceholder, "Proxy sunucusu", "Proxy host"},
    {Text::ShowRemoteCursor, "Uzak İmleci Göster", "Show Remote Cursor"},
    {Text::MatchRemoteResolution, "Uzak Çözünürlüğü Eşle", "Match Remote Resolution"},
    {Text::MultiMonitorWindows, "Çoklu Monitör Ayrı Pencereler", "Multi-Monitor Separate Windows"},
    {Text::AllowResolutionChange, "Uzak Bilgisayar Çözünürlüğünü Değiştirmeye İzin Ver",
     "Allow Remote Computer Resolution Changes"},
    {Text::ClipboardSync, "Pano Senkronizasyonu", "Clipboard Sync"},
    {Text::BlockRemoteInput, "Uzak Girişi Engelle", "Remote Block Input"},
    {Text::BlankRemoteScreen, "Uzak Ekranı Kapat", "Remote Blank Screen"},
    {Text::ReceiveRemoteAudio, "Uzak Sesi Al", "Receive Remote Audio"},
    {Text::KeyboardMode, "Klavye Modu", "Keyboard Mode"},
    {Text::Language, "Dil", "Language"},
    {Text::LaunchAtStartup, "Başlangıçta Başlat", "Launch at Startup"},
    {Text::LoggingLevel, "Günlük Seviyesi", "Logging Level"},
    {Text::AutoRecordSessions, "Oturumları Otomatik Kaydet", "Auto-Record Sessions"},
    {Text::SavePath, "Kayıt Yolu", "Save Path"},
    {Text::DisplayLabel, "Ekran", "Display"},
    {Text::UnattendedHeading, "GÖZETİMSİZ ERİŞİM", "UNATTENDED ACCESS"},
    {Text::UnattendedSubtitle, "Manuel onay olmadan bağlantılara izin ver",
     "Allow connections without manual approval"},
    {Text::UnattendedAccess, "Gözetimsiz Erişim", "Unattended Access"},
    {Text::AccessPassword, "Erişim Şifresi", "Access Password"},
    {Text::SetPasswordPlaceholder, "Bir şifre belirleyin...", "Set a password..."},
    {Text::SessionSecurityHeading, "OTURUM GÜVENLİĞİ", "SESSION SECURITY"},
    {Text::SessionSecuritySubtitle, "Uzak Oturumlar Sırasında Koruma",
     "Protection During Remote Sessions"},
    {Text::LockOnDisconnect, "Bağlantı Kesildiğinde PC'yi Kilitle", "Lock PC on Disconnect"},
    {Text::IpWhitelist, "IP Beyaz Listesi", "IP Whitelist"},
    {Text::NoRecentConnections, "Son bağlantı yok", "No recent connections"},
    {Text::RecentHint, "Bağlandığınız cihazlar burada görünecek",
     "Devices you connect to will appear here"},
    {Text::SessionLogHint, "Bağlantı geçmişiniz burada görünecek",
     "Your connection history will appear here"},
    {Text::UnknownName, "Bilinmeyen", "Unknown"},
    {Text::ColumnType, "Tür", "Type"},
    {Text::ColumnDuration, "Süre", "Duration"},
    {Text::ColumnWhen, "Zaman", "When"},
    {Text::JustNow, "Az önce", "Just now"},
    {Text::MinutesAgo, " dk önce", " min ago"},
    {Text::HoursAgo, "s önce", "h ago"},
    {Text::Yesterday, "Dün", "Yesterday"},
    {Text::DaysAgo, " gün önce", " days ago"},
    {Text::MonthsAgo, " ay önce", " months ago"},
    {Text::ProfileHeading, "PROFİL", "PROFILE"},
    {Text::ProfileSubtitle, "Kimliğiniz ve görünen adınız", "Your identity and display name"},
    {Text::ChangePhoto, "Fotoğrafı Değiştir", "Change Photo"},
    {Text::RemovePhoto, "Fotoğrafı Kaldır", "Remove Photo"},
    {Text::DisplayName, "Görünen Ad", "Display Name"},
    {Text::NicknamePlaceholder, "Takma ad girin...", "Enter nickname..."},
    {Text::MyAccountHeading, "HESABIM", "MY ACCOUNT"},
    {Text::MyAccountSubtitle, "Hesabınızı ve aboneliğinizi yönetin",
     "Manage your account and subscription"},
    {Text::SignInToAccount, "Hesabınıza giriş yapın", "Sign in to your account"},
    {Text::AccessFromAnywhere, "Cihazlarınıza, kişilerinize ve ayarlarınıza her yerden erişin.",
     "Access your devices, contacts, and settings from anywhere."},
    {Text::SignIn, "Giriş Yap", "Sign In"},
    {Text::CreateAccount, "Hesap Oluştur", "Create Account"},
    {Text::BenefitsHeading, "HESAP AVANTAJLARI", "ACCOUNT BENEFITS"},
    {Text::BenefitsSubtitle, "Quendix hesabıyla kullanılabilir özellikler",
     "Features available with a Quendix account"},
    {Text::Benefit1, "Adres defterini tüm cihazlarınızda senkronize edin",
     "Sync address book across all your devices"},
    {Text::Benefit2, "Bağlantı geçmişinize her yerden erişin",
     "Access your connection history anywhere"},
    {Text::Benefit3, "Ekip üyelerini ve izinleri yönetin", "Manage team members and permissions"},
    {Text::Benefit4, "Öncelikli destek ve daha hızlı bağlantılar",
     "Priority support and faster connections"},
    {Text::CurrentVersionHeading, "MEVCUT SÜRÜM", "CURRENT VERSION"},
    {Text::CheckSoftwareUpdates, "Yazılım güncellemelerini kontrol edin",
     "Check for software updates"},
    {Text::CheckingForUpdates, "Güncellemeler kontrol ediliyor...", "Checking for updates..."},
    {Text::CheckForUpdates, "Güncellemeleri Kontrol Et", "Check for Updates"},
    {Text::NewVersionAvailable, "Yeni sürüm mevcut!", "New version available!"},
    {Text::UpdateNow, "Şimdi Güncelle", "Update Now"},
    {Text::Downloading, "İndiriliyor...", "Downloading..."},
    {Text::InstallingUpdate, "Güncelleme yükleniyor...", "Installing update..."},
    {Text::UpdateFailed, "Güncelleme başarısız", "Update failed"},
    {Text::TryAgain, "Tekrar Dene", "Try Again"},
    {Text::UpToDate, "Güncelsiniz!", "You're up to date!"},
    {Text::LatestVersionSuffix, " en son sürümdür.", " is the latest version."},
    {Text::UpdateSettingsHeading, "GÜNCELLEME AYARLARI", "UPDATE SETTINGS"},
    {Text::UpdateSettingsSubtitle, "Güncelleme tercihlerini yapılandırın",
     "Configure update preferences"},
    {Text::BetaUpdates, "Beta Güncellemeleri", "Beta Updates"},
    {Text::RouteDirect, "Doğrudan", "Direct"},
    {Text::StateOffline, "Çevrimdışı", "Offline"},
    {Text::IpWhitelistMalformed,
     "Geçersiz girdi (kimseye izin vermez): ", "Malformed entry (admits no one): "},
    {Text::HostRefused, "Karşı taraf reddetti", "Refused by the host"},
    {Text::HostRefusedNoInputRights, "Karşı taraf reddetti: giriş izniniz yok",
     "Refused by the host: you have no input rights"},
    {Text::HostRefusedCannotBlank, "Karşı taraf reddetti: ekranı kapatılamıyor",
     "Refused by the host: its screen cannot be blanked"},
    {Text::HostRefusedCannotBlock, "Karşı taraf reddetti: girişi engellenemiyor",
     "Refused by the host: its input cannot be blocked"},
    {Text::UnattendedPasswordTooWeak,
     "Gözetimsiz erişim, bu şifreyi bilen herkesin onayınız olmadan bağlanmasına izin verir; "
     "bu yüzden şifre en az 8 karakter olmalı ve kolay tahmin edilmemelidir.",
     "Unattended access lets anyone who knows this password in without your approval, so it "
     "must be at least 8 characters and hard to guess."},
    {Text::UnattendedPasswordNoDictionary,
     "Şifre sözlüğü (cracklib-runtime) kurulu değil; yeni bir şifre denetlenemiyor ve "
     "alınmıyor.",
     "The password dictionary (cracklib-runtime) is not installed, so a new password cannot be "
     "checked and is not taken."},
    {Text::NoIdToConnect, "Bağlanılacak kimlik yok", "No ID to connect to"},
    {Text::UpdateCheckFailed, "Güncellemeler kontrol edilemedi", "Could not check for updates"},
    {Text::AllowInputBlockAgain, "Giriş engellemeye yeniden izin ver", "Allow input block again"},
    {Text::NotAPicture, "Bu dosya bir resim değil — profil fotoğrafı değişmedi",
     "That file is not a picture — the profile photo is unchanged"},
    {Text::ServerSavedServiceKeepsItsOwn,
     "Sunucu kaydedildi — yeni bağlantılarınız onu kullanır; arka plan servisi başlatıldığı "
     "sunucuda kalır",
     "Server saved — your new connections use it; the background service keeps the server it "
     "was started with"},
    {Text::CouldNotConnect, "Bağlanılamadı", "Could not connect"},
    {Text::Close, "Kapat", "Close"},
    {Text::NoSavePathNothingRecorded, "Kayıt yolu yok — hiçbir şey kaydedilmez",
     "No Save Path — nothing is recorded"},
    {Text::DisplayNameAfterServiceRestart,
     "Bu bilgisayarı izleyenler yeni görünen adı arka plan servisi yeniden başladığında görür",
     "Viewers of this computer see a new display name once the background service restarts"},
}};

// Indexing instead of searching works only while row i holds the key with value i. The key must be
// one of the named texts: kCount equals the number of rows, so it would index one past the last,
// and operator[] need not check the range.
const Pair& pair(Text key) { return kTexts[static_cast<size_t>(key)]; }

// The table is indexed by key: a row out of place would show another text.
constexpr bool tableInOrder() {
  // The array size comes from kCount, so too many rows fail to compile at once. Too few do
  // compile: the remaining rows are zero-filled, with key 0 and null texts. Looping up to size()
  // reaches those as well.
  for (size_t i = 0; i < kTexts.size(); ++i) {
    // If the rows for NavDashboard (0) and NavRecent (1) changed places, index 0 would hold key 1
    // and fail here. A row forgotten at the end fails too, as its zero-filled key is 0 while i is
    // larger. So does a key entered twice, since it can match only one index.
    if (static_cast<size_t>(kTexts[i].key) != i) return false;
  }
  return true;
}
// Evaluated while compiling, so it costs nothing at run time. To add a text, put the enumerator
// before kCount and its row at the same position in the table; adding the enumerator alone stops
// the build here.
static_assert(tableInOrder(), "text table rows must follow the order of Text");

}  // namespace

// The language is passed in with each call, so a caller composing several texts can hold one value
// and keep them all in the same language. The result points at constant text in the table: it is
// not to be freed, and has to be copied into a std::string before anything is appended.
const char* tx(Text key, int english) {
  // Tests for non-zero rather than for 1, so 2 or -1 selects English as well; only 0 selects
  // Turkish.
  return english != 0 ? pair(key).english : pair(key).turkish;
}
const char* textTurkish(Text key) { return pair(key).turkish; }
const char* textEnglish(Text key) { return pair(key).english; }

// Two sessions with english 0 give "AKTİF OTURUMLAR (2)". The number stands in brackets behind the
// header, so neither language needs a separate singular form.
std::string activeSessionsHeader(size_t count, int english) {
  std::string header = tx(Text::ActiveSessions, english);
  if (count > 0) header += " (" + std::to_string(count) + ")";
  return header;
}

// Joins three parts without separators: the row already ends in a space, and without it 12 would
// give "Auto-reject in12s". The unit "s" serves both languages. The number is printed as given, so
// a value below zero would show its minus sign.
std::string autoRejectText(int remainingSeconds, int english) {
  return std::string(tx(Text::AutoRejectIn, english)) + std::to_string(remainingSeconds) + "s";
}

// Expects the original English message. In English it passes through untouched, listed or not; in
// Turkish the rows are tried from top to bottom and the first match decides. A text that is
// already in Turkish matches no row and comes back as it is.
std::string updateErrorText(const std::string& error, int english) {
  if (english != 0) return error;
  // The order of the rows matters. "Download failed: " is also the start of several longer rows
  // and must stay below them. If it came first, "Download failed: size mismatch" would match it
  // and come out half translated, as "İndirme başarısız: size mismatch". New messages with that
  // start belong above the general row.
  static const struct {
    const char* english;
    const char* turkish;
    // False asks for the whole message to be equal, so "Update cancelled by user." with an added
    // full stop would not be translated.
    bool prefix;  // the rest of the text (a path, a status, a code) follows unchanged
  } kErrors[] = {
      {"Cannot reach update server", "Güncelleme sunucusuna ulaşılamıyor", false},
      {"SHA-256 verification failed", "SHA-256 doğrulaması başarısız", false},
      {"Signature verification failed", "İmza doğrulaması başarısız", false},
      {"Update cancelled by user", "Güncelleme kullanıcı tarafından iptal edildi", false},
      {"Download failed: invalid version", "İndirme başarısız: geçersiz sürüm", false},
      {"Download failed: size mismatch", "İndirme başarısız: boyut uyuşmuyor", false},
      {"Download failed: InternetOpenUrl failed", "İndirme başarısız: adres açılamadı", false},
      {"Download failed: Cannot create file: ", "İndirme başarısız: Dosya oluşturulamıyor: ", true},
      {"Download failed: ", "İndirme başarısız: ", true},
      {"Failed to launch installer (error ", "Yükleyici başlatılamadı (hata ", true},
      {"Installer is not a program this computer can run",
       "Yükleyici bu bilgisayarda çalışabilen bir program değil", false},
  };
  for (const auto& e : kErrors) {
    // With position 0, rfind can match only at the very start, which makes this a starts-with test
    // that does not search the rest of the message.
    if (e.prefix ? error.rfind(e.english, 0) == 0 : error == e.english) {
      // Swaps the matched English part for the Turkish one and keeps what follows. "Failed to
      // launch installer (error 5)" loses its first 34 characters, leaving "5)", and becomes
      // "Yükleyici başlatılamadı (hata 5)". After a whole-message match substr() starts exactly at
      // the end, which is allowed and gives an empty string.
      return e.turkish + error.substr(std::string_view(e.english).size());
    }
  }
  // A message that no row covers is shown in English rather than hidden, so the reader still
  // learns the reason.
  return error;
}

// Compares with the English wording, so it must be given the raw error: the Turkish result of
// updateErrorText() would never match. The literal is the same as in the first row of kErrors, and
// the two have to change together.
bool isUpdateCheckError(const std::string& error) { return error == "Cannot reach update server"; }

// Known reasons are replaced by a full sentence in the chosen language. Others are quoted behind a
// general text, so a reason that is not in the list still reaches the user.
std::string hostRefusalText(const std::string& error, int english) {
  static const struct {
    // Matched in full and with case, so "Input not allowed" with a capital falls through to the
    // general text.
    const char* error;
    // A key rather than a text, so one list serves both languages.
    Text text;
  } kKnown[] = {{"input not allowed", Text::HostRefusedNoInputRights},
                {"the display cannot be blanked", Text::HostRefusedCannotBlank},
                {"the input cannot be blocked", Text::HostRefusedCannotBlock}};
  for (const auto& known : kKnown) {
    // The listed reasons all differ and must match in full, so the order of these rows does not
    // matter, unlike in updateErrorText().
    if (error == known.error) return tx(known.text, english);
  }
  // The quoted reason keeps the wording it came in: with english 0, "busy" gives "Karşı taraf
  // reddetti (busy)".
  std::string text = tx(Text::HostRefused, english);
  // Without this test an empty reason would leave " ()" at the end of the text.
  if (!error.empty()) text += " (" + error + ")";
  return text;
}

}  // namespace quendix::ui
