#include "app/TagsEditor.h"

#include <QByteArray>
#include <QDateTime>
#include <QImage>
#include <QLocale>
#include <algorithm>
#include <cctype>
#include <unistd.h>

#include "platform/FileUtil.h"
#include "tags/TagStream.h"

namespace {

std::string Upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return s;
}

// A TDateTime (days since 1899-12-30) as the user's locale writes a date and time.
std::string DateTimeText(TDateTime value) {
  const QDateTime epoch(QDate(1899, 12, 30), QTime(0, 0));
  const qint64 ms = static_cast<qint64>(value * 86400000.0 + (value < 0 ? -0.5 : 0.5));
  return QLocale().toString(epoch.addMSecs(ms), QLocale::ShortFormat).toStdString();
}

// The four digits a date text starts with; "" when it does not start with a year.
std::string LeadingYear(const std::string& date) {
  if (date.size() < 4) return "";
  for (int i = 0; i < 4; ++i)
    if (date[static_cast<size_t>(i)] < '0' || date[static_cast<size_t>(i)] > '9') return "";
  return date.substr(0, 4);
}

// The fields written as plain text frames; the year and the URL have their own rules.
const std::pair<const char*, std::string TTagFields::*> kTextFields[] = {
    {"TIT2", &TTagFields::Title}, {"TPE1", &TTagFields::Artist}, {"TALB", &TTagFields::Album},
    {"TCON", &TTagFields::Genre}, {"TRCK", &TTagFields::Track},
};

}  // namespace

void TTagsEditor::ClearDatav2() {
  Fields = TTagFields{};
  FLoaded = TTagFields{};
  FURLDescription.clear();
  FHadURL = false;
  FPicturesChanged = false;
  FCoverIndex = -1;
  FCoverBytes.clear();
}

std::string TTagsEditor::FrameText(const char* id) {
  TStringList values;
  if (!FTag.GetUnicodeTextMultiple(id, values)) return "";
  std::string text;
  for (const std::string& v : values) text += (text.empty() ? "" : "; ") + v;
  return text;
}

void TTagsEditor::LoadMP3(const std::string& AFileName) {
  if (FTag.LoadFromFile(AFileName) != ID3V2LIBRARY_SUCCESS) return;
  ClearDatav2();
  Fields.Title = FrameText("TIT2");
  Fields.Artist = FrameText("TPE1");
  Fields.Album = FrameText("TALB");
  Fields.Year = FrameText("TYER");
  // A 2.4 tag keeps the year in its recording time.
  if (FTag.FrameExists("TYER") < 0) Fields.Year = LeadingYear(FTag.GetUnicodeText("TDRC"));
  Fields.Genre = FrameText("TCON");
  Fields.Track = FrameText("TRCK");
  FHadURL = FTag.FrameExists("WXXX") >= 0;
  Fields.URL = FTag.GetUnicodeUserDefinedURLLink("WXXX", FURLDescription);
  const TDateTime tdrc = FTag.GetTime("TDRC");
  if (tdrc != 0) Fields.TDRC = DateTimeText(tdrc);
  FLoaded = Fields;
  LoadAPIC(0);
}

int TTagsEditor::CoverFrame() {
  int first = -1;
  for (int i = 0; i < FTag.FrameCount; ++i) {
    if (!(FTag.Frames[static_cast<size_t>(i)]->ID == StringToFrameID("APIC"))) continue;
    std::string mime, description;
    int type = -1;
    if (FTag.GetUnicodeCoverPictureInfo(i, mime, description, type) && type == 3) return i;
    if (first < 0) first = i;
  }
  return first;
}

bool TTagsEditor::LoadAPIC(int AFrameIndex) {
  const int index = AFrameIndex == 0 ? CoverFrame() : AFrameIndex;
  if (index < 0) return false;
  TMemoryStream stream;
  std::string mime, description;
  int coverType = 0;
  if (!FTag.GetUnicodeCoverPictureStream(index, stream, mime, description, coverType) ||
      stream.ByteCount() == 0)
    return false;
  const QByteArray data(reinterpret_cast<const char*>(stream.Memory()),
                        static_cast<qsizetype>(stream.ByteCount()));
  if (QImage::fromData(data).isNull()) return false;
  FCoverIndex = index;
  FCoverBytes.assign(data.constData(), static_cast<size_t>(data.size()));
  return true;
}

bool TTagsEditor::Changed() const {
  if (FPicturesChanged || Fields.Year != FLoaded.Year || Fields.URL != FLoaded.URL) return true;
  for (const auto& [id, field] : kTextFields)
    if (Fields.*field != FLoaded.*field) return true;
  return false;
}

int TTagsEditor::Save(const std::string& ASourceFile) {
  // A file is rewritten only for what the user did: an unchanged tag may be one this library
  // would write differently, and a file without a tag has nothing to save.
  if (!Changed()) return ID3V2LIBRARY_SUCCESS;
  for (const auto& [id, field] : kTextFields) {
    const std::string& text = Fields.*field;
    if (text == FLoaded.*field) continue;
    if (text.empty())
      FTag.DeleteFrame(id);
    else
      FTag.SetUnicodeText(id, text);
  }
  if (Fields.Year != FLoaded.Year) SaveYear();
  if (Fields.URL != FLoaded.URL) SaveURL();
  // A tag without frames cannot be written; what the user asked for is a file without one.
  if (FTag.FrameCount == 0) {
    const int result = RemoveID3v2TagFromFile(ASourceFile);
    if (result == ID3V2LIBRARY_SUCCESS) {
      ClearDatav2();
      LoadMP3(ASourceFile);
    }
    return result;
  }
  const int result = FTag.SaveToFile(ASourceFile);
  // The fields show what the file now holds (a save may have taken out the other version's
  // year, which a field shows), and that counts as loaded: a second Save writes only later
  // edits.
  if (result == ID3V2LIBRARY_SUCCESS) {
    FLoaded = Fields;  // stands should the file not load again
    FHadURL = FTag.FrameExists("WXXX") >= 0;
    FPicturesChanged = false;
    LoadMP3(ASourceFile);
  }
  return result;
}

void TTagsEditor::SaveYear() {
  const bool v24 = FTag.MajorVersion >= 4;
  // The other version's year frame would otherwise still show the old year in some readers.
  FTag.DeleteFrame(v24 ? "TYER" : "TDRC");
  const char* own = v24 ? "TDRC" : "TYER";
  if (Fields.Year.empty()) {
    FTag.DeleteFrame(own);
    return;
  }
  std::string text = Fields.Year;
  // A new year keeps the month, day and time of a 2.4 recording time, as TDAT keeps them in 2.3.
  const std::string old = FTag.GetUnicodeText(own);
  if (v24 && LeadingYear(text) == text && !LeadingYear(old).empty()) text += old.substr(4);
  FTag.SetUnicodeText(own, text);
}

void TTagsEditor::SaveURL() {
  if (Fields.URL.empty()) {
    FTag.DeleteFrame("WXXX");
    return;
  }
  FTag.SetUnicodeUserDefinedURLLink("WXXX", Fields.URL, FHadURL ? FURLDescription : "Description");
}

std::string TTagsEditor::SaveErrorText(int ACode) {
  return "Error saving ID3v2 tag, error code: " + std::to_string(ACode) + "\r\n" +
         ID3v2ErrorCodeToText(ACode);
}

bool TTagsEditor::DeleteShownPicture() {
  if (FTag.FrameExists("APIC") < 0 || FCoverIndex < 0) return false;
  const bool deleted = FTag.DeleteFrame(FCoverIndex);
  FPicturesChanged = FPicturesChanged || deleted;
  // Frame indexes after it have moved: the index no longer names a picture.
  FCoverIndex = -1;
  FCoverBytes.clear();
  return deleted;
}

std::string TTagsEditor::MIMETypeOfFile(const std::string& APictureFile) {
  const std::string ext = Upper(platform::ExtractFileExt(APictureFile));
  if (ext == ".JPG" || ext == ".JPEG") return "image/jpeg";
  if (ext == ".PNG") return "image/png";
  if (ext == ".BMP") return "image/bmp";
  if (ext == ".GIF") return "image/gif";
  return "";
}

bool TTagsEditor::AddPictureFromFile(const std::string& APictureFile) {
  // The shown picture goes even when the new one cannot be read.
  if (FCoverIndex >= 0 && FTag.DeleteFrame(FCoverIndex)) FPicturesChanged = true;
  FCoverIndex = -1;
  FCoverBytes.clear();
  const int index = FTag.AddFrame("APIC");
  const bool ok = index >= 0 && FTag.SetUnicodeCoverPictureFromFile(
                                    index, "cover", APictureFile, MIMETypeOfFile(APictureFile), 3);
  // A picture that could not be read leaves no empty frame behind.
  if (!ok && index >= 0) FTag.DeleteFrame(index);
  if (ok) FPicturesChanged = true;
  if (!ok || !LoadAPIC(index)) LoadAPIC(0);
  return ok;
}

bool TTagsEditor::ShownPicture(std::string& bytes, std::string& mime) {
  // A picture Qt cannot show is still the cover, and may still be saved.
  const int index = FCoverIndex >= 0 ? FCoverIndex : CoverFrame();
  if (index < 0) return false;
  TMemoryStream stream;
  std::string description;
  int coverType = 0;
  if (!FTag.GetUnicodeCoverPictureStream(index, stream, mime, description, coverType)) return false;
  bytes.assign(reinterpret_cast<const char*>(stream.Memory()), stream.ByteCount());
  return true;
}

std::string TTagsEditor::PictureFileName(const std::string& AChosen) {
  std::string bytes, mime;
  if (!ShownPicture(bytes, mime)) return "";
  static const std::pair<const char*, const char*> kExt[] = {
      {"image/jpeg", ".jpg"}, {"image/png", ".png"}, {"image/gif", ".gif"}, {"image/bmp", ".bmp"}};
  for (const auto& [type, ext] : kExt)
    if (mime == type) return platform::ChangeFileExt(AChosen, ext);
  return AChosen;
}

bool TTagsEditor::SavePictureTo(const std::string& AFileName) {
  std::string bytes, mime;
  if (!ShownPicture(bytes, mime)) return false;
  // Through a file beside the target, so that a failed write never leaves half a picture in
  // place of a file the user already had.
  int fd = -1;
  const std::string temp = platform::CreateTempFileBeside(AFileName, &fd);
  if (temp.empty()) return false;
  const bool written = platform::WriteAll(fd, bytes.data(), bytes.size()) && ::fsync(fd) == 0;
  ::close(fd);
  if (written && platform::ReplaceFile(temp, AFileName)) return true;
  ::unlink(temp.c_str());
  return false;
}
