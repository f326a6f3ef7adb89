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

}  // namespace

void TTagsEditor::ClearDatav2() {
  Fields = TTagFields{};
  FCoverIndex = -1;
  FCoverBytes.clear();
}

void TTagsEditor::LoadMP3(const std::string& AFileName) {
  if (FTag.LoadFromFile(AFileName) != ID3V2LIBRARY_SUCCESS) return;
  ClearDatav2();
  Fields.Title = FTag.GetUnicodeText("TIT2");
  Fields.Artist = FTag.GetUnicodeText("TPE1");
  Fields.Album = FTag.GetUnicodeText("TALB");
  Fields.Year = FTag.GetUnicodeText("TYER");
  Fields.Genre = FTag.GetUnicodeText("TCON");
  Fields.Track = FTag.GetUnicodeText("TRCK");
  std::string description;
  Fields.URL = FTag.GetUnicodeUserDefinedURLLink("WXXX", description);
  const TDateTime tdrc = FTag.GetTime("TDRC");
  if (tdrc != 0) Fields.TDRC = DateTimeText(tdrc);
  LoadAPIC(0);
}

bool TTagsEditor::LoadAPIC(int AFrameIndex) {
  int index = AFrameIndex;
  if (index == 0) index = FTag.FrameExists("APIC");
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

int TTagsEditor::Save(const std::string& ASourceFile) {
  const std::pair<const char*, const std::string*> texts[] = {
      {"TIT2", &Fields.Title}, {"TPE1", &Fields.Artist}, {"TALB", &Fields.Album},
      {"TYER", &Fields.Year},  {"TCON", &Fields.Genre},  {"TRCK", &Fields.Track},
  };
  for (const auto& [id, text] : texts) FTag.SetUnicodeText(id, *text);
  FTag.SetUnicodeUserDefinedURLLink("WXXX", Fields.URL, "Description");
  return FTag.SaveToFile(ASourceFile);
}

std::string TTagsEditor::SaveErrorText(int ACode) {
  return "Error saving ID3v2 tag, error code: " + std::to_string(ACode) + "\r\n" +
         ID3v2ErrorCodeToText(ACode);
}

bool TTagsEditor::DeleteShownPicture() {
  if (FTag.FrameExists("APIC") < 0 || FCoverIndex < 0) return false;
  const bool deleted = FTag.DeleteFrame(FCoverIndex);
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
  if (FCoverIndex >= 0) FTag.DeleteFrame(FCoverIndex);
  FCoverIndex = -1;
  FCoverBytes.clear();
  const int index = FTag.AddFrame("APIC");
  const bool ok = index >= 0 && FTag.SetUnicodeCoverPictureFromFile(
                                    index, "cover", APictureFile, MIMETypeOfFile(APictureFile), 3);
  // A picture that could not be read leaves no empty frame behind.
  if (!ok && index >= 0) FTag.DeleteFrame(index);
  LoadAPIC(0);
  return ok;
}

bool TTagsEditor::FirstPicture(std::string& bytes, std::string& mime) {
  const int index = FTag.FrameExists("APIC");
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
  if (!FirstPicture(bytes, mime)) return "";
  static const std::pair<const char*, const char*> kExt[] = {
      {"image/jpeg", ".jpg"}, {"image/png", ".png"}, {"image/gif", ".gif"}, {"image/bmp", ".bmp"}};
  for (const auto& [type, ext] : kExt)
    if (mime == type) return platform::ChangeFileExt(AChosen, ext);
  return AChosen;
}

bool TTagsEditor::SavePictureTo(const std::string& AFileName) {
  std::string bytes, mime;
  if (!FirstPicture(bytes, mime)) return false;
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
