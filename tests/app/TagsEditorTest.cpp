// The ID3 editor driven through its widgets on files tagged by mutagen: what it shows, what a
// save writes (read back by TagLib and mutagen, audio untouched), the cover picture
// operations, and a file of another format refused with the library's code and text.
#include <QCoreApplication>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QStyle>
#include <taglib/attachedpictureframe.h>
#include <taglib/id3v1tag.h>
#include <taglib/id3v2tag.h>
#include <taglib/mpegfile.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>

#include "WindowTestSupport.h"
#include "app/TagsWindow.h"

namespace {

using namespace app_test;
namespace fs = std::filesystem;

// The audio of a file, as ffmpeg's stream copy hashes it.
std::string AudioHash(const std::string& path) {
  std::string out;
  EXPECT_TRUE(RunCommand("ffmpeg -nostdin -v error -i " + Quote(path) + " -map 0:a -c copy -f md5 - 2>&1", &out))
      << out;
  return out;
}

// Runs Python with mutagen; stdout comes back.
std::string Mutagen(const std::string& script) {
  const std::string file = fs::temp_directory_path() / ("cadenzo-tags-" + std::to_string(::getpid()) + ".py");
  WriteFile(file, "import sys\nfrom mutagen.id3 import ID3, TIT2, TPE1, TALB, TYER, TCON, TRCK, WXXX, APIC\n" + script);
  std::string out;
  EXPECT_TRUE(RunCommand("/usr/bin/python3 " + Quote(file) + " 2>&1", &out)) << out;
  fs::remove(file);
  return out;
}

// A small PNG of one colour, written by Qt.
std::string MakePng(const std::string& path, QRgb colour, int size = 16) {
  QImage image(size, size, QImage::Format_RGB32);
  image.fill(colour);
  EXPECT_TRUE(image.save(QString::fromStdString(path), "PNG"));
  return path;
}

struct TagsEditorTest : TWindowFixture {
  std::unique_ptr<TFrmTags> tags;
  std::vector<std::string> messages;

  void SetUp() override {
    TWindowFixture::SetUp();
    tags = std::make_unique<TFrmTags>(win.get());
    tags->ShowMessage = [this](const std::string& text) { messages.push_back(text); };
    tags->ConfirmReplace = [](const std::string&) { return false; };
  }
  void TearDown() override {
    tags.reset();
    TWindowFixture::TearDown();
  }

  // An MP3 tagged by mutagen with the fields the editor shows and two pictures.
  std::string TaggedMp3(const std::string& name) {
    const std::string mp3 = home.Media(name, 1.0);
    const std::string red = MakePng(home.Root() + "/red.png", qRgb(255, 0, 0));
    const std::string blue = MakePng(home.Root() + "/blue.png", qRgb(0, 0, 255), 8);
    Mutagen("t = ID3()\n"
            "t.add(TIT2(encoding=1, text=['Título ☃']))\n"
            "t.add(TPE1(encoding=1, text=['Artist']))\n"
            "t.add(TALB(encoding=1, text=['Album']))\n"
            "t.add(TYER(encoding=0, text=['2015']))\n"
            "t.add(TCON(encoding=0, text=['Rock']))\n"
            "t.add(TRCK(encoding=0, text=['3/12']))\n"
            "t.add(WXXX(encoding=0, desc='home', url='http://example.org/a'))\n"
            "t.add(APIC(encoding=0, mime='image/png', type=3, desc='a front', data=open('" + red + "','rb').read()))\n"
            "t.add(APIC(encoding=0, mime='image/png', type=4, desc='b back', data=open('" + blue + "','rb').read()))\n"
            "t.save('" + mp3 + "', v2_version=3)\n");
    return mp3;
  }

  void Open(const std::string& file) {
    win->State().getfilename = file;
    tags->show();
  }
  QLineEdit* Field(const char* name) { return tags->findChild<QLineEdit*>(name); }
  std::string Text(const char* name) { return Field(name)->text().toStdString(); }
  void Press(const char* name) {
    auto* b = tags->findChild<QPushButton*>(name);
    ASSERT_NE(b, nullptr) << name;
    QTest::mouseClick(b, Qt::LeftButton);
  }
  bool PictureShown() {
    auto* label = tags->findChild<QLabel*>("ImageControl1");
    return label && !label->pixmap().isNull();
  }
  // mutagen orders frames its own way: which picture comes first in the file is read from
  // the file itself (the descriptions are stored as plain Latin-1).
  static QRgb FirstCoverColour(const std::string& file) {
    const std::string bytes = ReadFile(file);
    return bytes.find("a front") < bytes.find("b back") ? qRgb(255, 0, 0) : qRgb(0, 0, 255);
  }
  QRgb ShownCoverColour() {
    const std::string& bytes = tags->Editor().CoverBytes();
    QImage image;
    image.loadFromData(reinterpret_cast<const uchar*>(bytes.data()), int(bytes.size()));
    return image.isNull() ? 0 : image.pixel(0, 0);
  }
};

TEST_F(TagsEditorTest, ShowsTheFieldsAndTheFrontCoverOfAMutagenTag) {
  Open(TaggedMp3("song.mp3"));
  EXPECT_EQ(Text("Edit13"), win->State().getfilename);
  EXPECT_EQ(Text("Edit8"), "Título ☃");
  EXPECT_EQ(Text("Edit10"), "Artist");
  EXPECT_EQ(Text("Edit11"), "Album");
  EXPECT_EQ(Text("Edit12"), "2015");
  EXPECT_EQ(Text("Edit17"), "Rock");
  EXPECT_EQ(Text("Edit16"), "3/12");
  EXPECT_EQ(Text("Edit18"), "http://example.org/a");
  EXPECT_EQ(Text("Edit15"), "");  // no TDRC frame
  EXPECT_TRUE(PictureShown());
  // The back cover is the smaller picture, which mutagen writes first.
  ASSERT_EQ(FirstCoverColour(win->State().getfilename), qRgb(0, 0, 255));
  EXPECT_EQ(ShownCoverColour(), qRgb(255, 0, 0));
}

TEST_F(TagsEditorTest, ASaveIsReadBackByTagLibAndMutagenWithTheAudioUnchanged) {
  const std::string mp3 = TaggedMp3("song.mp3");
  const std::string audio = AudioHash(mp3);
  Open(mp3);
  Field("Edit8")->setText("New title 𝄞");
  Field("Edit10")->setText("Другой");
  Field("Edit16")->setText("7");
  Field("Edit18")->setText("http://example.com/b");
  Press("btnSave");
  EXPECT_TRUE(messages.empty()) << messages.front();

  TagLib::MPEG::File file(mp3.c_str());
  ASSERT_TRUE(file.hasID3v2Tag());
  TagLib::ID3v2::Tag* tag = file.ID3v2Tag();
  EXPECT_EQ(tag->title().to8Bit(true), "New title 𝄞");
  EXPECT_EQ(tag->artist().to8Bit(true), "Другой");
  EXPECT_EQ(tag->album().to8Bit(true), "Album");
  EXPECT_EQ(tag->track(), 7u);
  EXPECT_EQ(tag->frameListMap()["APIC"].size(), 2u);

  const std::string seen = Mutagen(
      "t = ID3('" + mp3 + "')\n"
      "print(t['TIT2'].text[0]); print(t['TPE1'].text[0]); print(t['TRCK'].text[0])\n"
      "w = t.getall('WXXX')[0]; print(w.desc + '|' + w.url)\n");
  EXPECT_EQ(seen, "New title 𝄞\nДругой\n7\nhome|http://example.com/b\n");
  EXPECT_EQ(AudioHash(mp3), audio);
}

TEST_F(TagsEditorTest, AddingAPictureReplacesTheShownFrontCoverAndShowsTheNewOne) {
  const std::string mp3 = TaggedMp3("song.mp3");
  Open(mp3);
  ASSERT_EQ(ShownCoverColour(), qRgb(255, 0, 0));
  const std::string green = MakePng(home.Root() + "/green.jpeg", qRgb(0, 255, 0));
  tags->ChooseOpenPicture = [&] { return green; };
  Press("btnAddAPIC");
  EXPECT_EQ(ShownCoverColour(), qRgb(0, 255, 0));
  Press("btnSave");
  ASSERT_TRUE(messages.empty()) << messages.front();
  // The back cover is kept as it was; the front one is the new picture.
  EXPECT_EQ(Mutagen("from mutagen.id3 import ID3\n"
                    "for p in sorted(ID3('" + mp3 + "').getall('APIC'), key=lambda p: p.type):\n"
                    "  print(int(p.type), p.mime, p.desc, len(p.data) > 0)\n"),
            "3 image/jpeg cover True\n4 image/png b back True\n");
}

TEST_F(TagsEditorTest, MimeTypesComeFromTheExtension) {
  const struct { const char* file; const char* mime; } cases[] = {
      {"a.jpg", "image/jpeg"}, {"a.JPEG", "image/jpeg"}, {"a.png", "image/png"},
      {"a.Bmp", "image/bmp"},  {"a.gif", "image/gif"},   {"a.webp", ""},
      {"noext", ""},           {"dir.png/noext", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(TTagsEditor::MIMETypeOfFile(c.file), c.mime) << c.file;
}

// Deleting the shown picture must not leave an index that a second delete would apply to
// another frame.
TEST_F(TagsEditorTest, ASecondDeleteAfterThePictureIsGoneDeletesNothingElse) {
  Open(TaggedMp3("song.mp3"));
  TID3v2Tag& tag = tags->Editor().Tag();
  const int frames = tag.FrameCount;
  Press("btnDeleteAPIC");
  EXPECT_EQ(tag.FrameCount, frames - 1);
  EXPECT_FALSE(PictureShown());
  Press("btnDeleteAPIC");
  EXPECT_EQ(tag.FrameCount, frames - 1);
  EXPECT_EQ(tag.GetUnicodeText("TIT2"), "Título ☃");
}

TEST_F(TagsEditorTest, SavingThePictureAddsTheExtensionBeforeAskingAboutReplacing) {
  const std::string mp3 = TaggedMp3("song.mp3");
  Open(mp3);
  const std::string chosen = home.Root() + "/cover";
  tags->ChooseSavePicture = [&] { return chosen; };
  std::vector<std::string> asked;
  tags->ConfirmReplace = [&](const std::string& path) {
    asked.push_back(path);
    return false;
  };
  Press("btnSaveAPIC");
  EXPECT_TRUE(asked.empty());
  ASSERT_TRUE(fs::exists(chosen + ".png"));
  QImage saved(QString::fromStdString(chosen + ".png"));
  EXPECT_EQ(saved.pixel(0, 0), ShownCoverColour());

  // The same name again: the file that would be replaced is the one with the extension, and
  // declining leaves it as it was.
  WriteFile(chosen + ".png", "mine");
  Press("btnSaveAPIC");
  EXPECT_EQ(asked, std::vector<std::string>{chosen + ".png"});
  EXPECT_EQ(ReadFile(chosen + ".png"), "mine");
}

TEST_F(TagsEditorTest, AFileOfAnotherFormatIsRefusedAndLeftUntouched) {
  const std::string ogg = home.Root() + "/media/song.ogg";
  std::string out;
  ASSERT_TRUE(RunCommand("ffmpeg -nostdin -v error -y -f lavfi -i sine=duration=1 -c:a libvorbis " + Quote(ogg) + " 2>&1", &out)) << out;
  const std::string before = ReadFile(ogg);
  Open(ogg);
  EXPECT_EQ(Text("Edit8"), "");
  Field("Edit8")->setText("Title");
  Press("btnSave");
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0], TTagsEditor::SaveErrorText(ID3V2LIBRARY_ERROR_NOT_SUPPORTED_FORMAT));
  EXPECT_EQ(messages[0].rfind("Error saving ID3v2 tag, error code: 9\r\n", 0), 0u) << messages[0];
  EXPECT_EQ(ReadFile(ogg), before);
}

TEST_F(TagsEditorTest, AnUntaggedFileGetsANewTagFromTheFields) {
  const std::string mp3 = home.Media("plain.mp3", 1.0);
  const std::string audio = AudioHash(mp3);
  Open(mp3);
  EXPECT_EQ(Text("Edit8"), "");
  EXPECT_FALSE(PictureShown());
  Field("Edit8")->setText("Fresh");
  Press("btnSave");
  EXPECT_TRUE(messages.empty());
  EXPECT_EQ(Mutagen("print(ID3('" + mp3 + "')['TIT2'].text[0])\n"), "Fresh\n");
  EXPECT_EQ(AudioHash(mp3), audio);
}

TEST_F(TagsEditorTest, TheMainWindowOpensTheEditorOnTheSelectedFile) {
  const std::string mp3 = TaggedMp3("song.mp3");
  win->SetTagsWindow(tags.get());
  AddByDialog({mp3});
  SelectRow(0);
  Click("btnID3Editor");
  EXPECT_TRUE(tags->isVisible());
  EXPECT_EQ(Text("Edit13"), mp3);
  EXPECT_EQ(Text("Edit10"), "Artist");
}

// The frames a reader sees, one line each, as mutagen reads them without converting between
// versions; pictures by type, MIME type, description and a hash of their data.
std::string MutagenView(const std::string& file, bool withTitle = false) {
  return Mutagen("import hashlib\n"
                 "t = ID3('" + file + "', translate=False)\n"
                 "for f in sorted(t.values(), key=lambda f: f.HashKey):\n"
                 "  if f.FrameID == 'TIT2' and not " + std::string(withTitle ? "True" : "False") + ": continue\n"
                 "  if f.FrameID == 'APIC': print('APIC', f.type, f.mime, f.desc, hashlib.md5(f.data).hexdigest())\n"
                 "  else: print(repr(f))\n");
}

// A file as other taggers leave it: mutagen's tag in 2.4 or 2.3 with a two-value artist, a
// URL with a description, the back cover before the front one; a 2.3 tag that kept its 2.4
// recording time (TDRC), as some taggers write it; or only an ID3v1 tag.
std::string OtherTaggersFile(TagsEditorTest& t, const std::string& kind) {
  const std::string mp3 = t.home.Media(kind + ".mp3", 1.0);
  if (kind == "v1") {
    // title, artist, album (30 bytes each), year, comment (28), a zero, track, genre
    Mutagen("def f(s, n): return s.encode('latin-1').ljust(n, b'\\0')\n"
            "v1 = b'TAG' + f('Old title', 30) + f('V1 Artist', 30) + f('V1 Album', 30) + b'1987'"
            " + f('note', 28) + b'\\0' + bytes([5]) + bytes([17])\n"
            "open('" + mp3 + "', 'ab').write(v1)\n");
    return mp3;
  }
  const std::string front = MakePng(t.home.Root() + "/front.png", qRgb(255, 0, 0), 16);
  const std::string back = MakePng(t.home.Root() + "/back.png", qRgb(0, 0, 255), 8);
  const bool v24 = kind == "v24";
  Mutagen("from mutagen.id3 import TDRC\n"
          "t = ID3()\n"
          "t.add(TIT2(encoding=3, text=['Old title']))\n"
          "t.add(TPE1(encoding=3, text=['Artist One', 'Artist Two']))\n"
          "t.add(TALB(encoding=3, text=['Album']))\n"
          "t.add(TDRC(encoding=3, text=['2015-03-01']))\n"
          "t.add(TCON(encoding=3, text=['Rock']))\n"
          "t.add(WXXX(encoding=3, desc='Home page', url='http://example.org/a'))\n"
          "t.add(APIC(encoding=0, mime='image/png', type=3, desc='front', data=open('" + front + "','rb').read()))\n"
          "t.add(APIC(encoding=0, mime='image/png', type=4, desc='back', data=open('" + back + "','rb').read()))\n" +
          (v24                   ? "t.save('" + mp3 + "', v2_version=4)\n"
           : kind == "v23tdrc" ? "t.save('" + mp3 + "', v2_version=3, v23_sep=None)\n"
                               : "t.update_to_v23(); t.save('" + mp3 + "', v2_version=3, v23_sep=None)\n"));
  const std::string bytes = ReadFile(mp3);
  EXPECT_LT(bytes.find("back"), bytes.find("front")) << "the back cover must come first";
  return mp3;
}

TEST_F(TagsEditorTest, ATitleEditLeavesEveryOtherFrameAsItWas) {
  for (const std::string kind : {"v24", "v23", "v23tdrc", "v1"}) {
    SCOPED_TRACE(kind);
    const std::string mp3 = OtherTaggersFile(*this, kind);
    const std::string before = MutagenView(mp3);
    if (kind == "v23tdrc") {
      ASSERT_NE(before.find("TDRC("), std::string::npos) << before;
    }
    Open(mp3);
    if (kind == "v24") {
      EXPECT_EQ(Text("Edit10"), "Artist One; Artist Two");
    }
    Field("Edit8")->setText("New title");
    Press("btnSave");
    EXPECT_TRUE(messages.empty()) << messages.front();
    EXPECT_EQ(MutagenView(mp3), before);
    EXPECT_EQ(Mutagen("print(ID3('" + mp3 + "')['TIT2'].text)\n"), "['New title']\n");
    if (kind == "v23tdrc") {
      TagLib::MPEG::File file(mp3.c_str());
      ASSERT_TRUE(file.hasID3v2Tag());
      EXPECT_EQ(file.ID3v2Tag()->header()->majorVersion(), 3u);
      EXPECT_EQ(file.ID3v2Tag()->year(), 2015u);
      EXPECT_EQ(file.ID3v2Tag()->title(), "New title");
    }
    tags->hide();
  }
}

TEST_F(TagsEditorTest, AnEditedFieldOfSeveralValuesIsWrittenAsTheTypedText) {
  const std::string mp3 = OtherTaggersFile(*this, "v24");
  Open(mp3);
  Field("Edit10")->setText("Artist One; Artist Two; Three");
  Field("Edit18")->setText("http://example.org/b");
  Press("btnSave");
  EXPECT_TRUE(messages.empty()) << messages.front();
  EXPECT_EQ(Mutagen("t = ID3('" + mp3 + "')\nprint(t['TPE1'].text)\n"
                    "w = t.getall('WXXX')[0]; print(w.desc + '|' + w.url)\n"),
            "['Artist One; Artist Two; Three']\nHome page|http://example.org/b\n");
}

TEST_F(TagsEditorTest, AnEmptiedFieldRemovesItsFrameAndAddsNoEmptyOne) {
  const std::string mp3 = OtherTaggersFile(*this, "v23");
  Open(mp3);
  Field("Edit11")->setText("");
  Press("btnSave");
  EXPECT_TRUE(messages.empty()) << messages.front();
  const std::string view = MutagenView(mp3, true);
  EXPECT_EQ(view.find("TALB"), std::string::npos) << view;
  for (const char* id : {"TRCK(", "TPE2", "TCOM"}) EXPECT_EQ(view.find(id), std::string::npos) << view;
}

// After the save every field shows what the file now holds, as opening it again shows: the
// recording time (TDRC) that a 2.3 save took out is no longer shown, a 2.4 one shows its new year.
TEST_F(TagsEditorTest, TheYearFallsBackToTdrcAndIsWrittenWhereTheVersionKeepsIt) {
  const struct {
    const char* kind;
    const char* frame;  // where the changed year must be
    const char* other;  // where it must not be
  } cases[] = {{"v24", "TDRC", "TYER"}, {"v23", "TYER", "TDRC"}, {"v23tdrc", "TYER", "TDRC"}};
  const char* const kFields[] = {"Edit8", "Edit10", "Edit11", "Edit12", "Edit17", "Edit16", "Edit18", "Edit15"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    const std::string mp3 = OtherTaggersFile(*this, c.kind);
    Open(mp3);
    EXPECT_EQ(Text("Edit12"), "2015");
    const std::string tdrcBefore = Text("Edit15");
    Field("Edit12")->setText("1999");
    Press("btnSave");
    EXPECT_TRUE(messages.empty()) << messages.front();
    std::vector<std::string> shown;
    for (const char* f : kFields) shown.push_back(Text(f));
    tags->hide();
    Open(mp3);
    for (size_t i = 0; i < std::size(kFields); ++i) EXPECT_EQ(shown[i], Text(kFields[i])) << kFields[i];
    if (std::string(c.kind) == "v23") {
      EXPECT_EQ(tdrcBefore, "");  // held no TDRC to begin with
    } else {
      EXPECT_NE(Text("Edit15"), tdrcBefore);
    }
    {
      TagLib::MPEG::File file(mp3.c_str());
      ASSERT_TRUE(file.hasID3v2Tag());
      EXPECT_EQ(file.ID3v2Tag()->year(), 1999u);
    }
    EXPECT_EQ(Mutagen("print(str(ID3('" + mp3 + "')['TDRC'].text[0])[:4])\n"), "1999\n");
    const std::string raw = MutagenView(mp3);
    EXPECT_NE(raw.find(std::string(c.frame) + "(encoding"), std::string::npos) << raw;
    EXPECT_EQ(raw.find(std::string(c.other) + "(encoding"), std::string::npos) << raw;
    tags->hide();
  }
}

// A file that ends inside its tag: the editor shows what is there whole, as TagLib does, and
// a save is refused with the library's code and text, leaving the file as it was.
TEST_F(TagsEditorTest, ATagCutShortIsShownButNotSavedOver) {
  const std::string mp3 = OtherTaggersFile(*this, "v23");
  std::string bytes = ReadFile(mp3);
  bytes.resize(bytes.find("front") + 20);  // inside the front cover, after the back cover
  WriteFile(mp3, bytes);
  {
    TagLib::MPEG::File file(mp3.c_str());
    ASSERT_TRUE(file.hasID3v2Tag());
    EXPECT_EQ(file.ID3v2Tag()->title().to8Bit(true), "Old title");
  }
  Open(mp3);
  EXPECT_EQ(Text("Edit8"), "Old title");
  EXPECT_EQ(Text("Edit10"), "Artist One; Artist Two");
  EXPECT_EQ(Text("Edit11"), "Album");
  EXPECT_EQ(ShownCoverColour(), qRgb(0, 0, 255));
  Field("Edit8")->setText("New title");
  Press("btnSave");
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0], TTagsEditor::SaveErrorText(ID3V2LIBRARY_ERROR_CORRUPT));
  EXPECT_EQ(ReadFile(mp3), bytes);
}

}  // namespace

namespace {

// An MP3 without any tag: ffmpeg otherwise writes one with its own name in it.
std::string UntaggedMp3(TagsEditorTest& t, const std::string& name) {
  const std::string mp3 = t.home.Root() + "/media/" + name;
  std::string out;
  EXPECT_TRUE(RunCommand("ffmpeg -nostdin -v error -y -f lavfi -i sine=duration=1 -id3v2_version 0 " + Quote(mp3) +
                             " 2>&1",
                         &out))
      << out;
  EXPECT_NE(ReadFile(mp3).rfind("ID3", 0), 0u);
  return mp3;
}

// The file's identity, modification time and bytes: a save that rewrites it, even with the
// same bytes, either replaces the file through a new one or writes into it.
struct TFileState {
  ino_t inode = 0;
  int64_t mtime = 0;
  std::string bytes;
  bool operator==(const TFileState&) const = default;
};
TFileState StateOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return {st.st_ino, int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec, ReadFile(path)};
}
// Sets the modification time well into the past, where any write would move it from.
void Backdate(const std::string& path) {
  const struct timespec times[2] = {{978307200, 0}, {978307200, 0}};
  EXPECT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

TEST_F(TagsEditorTest, SaveWithNothingChangedWritesNothingAndSaysNothing) {
  for (const std::string kind : {"untagged", "v23", "v24"}) {
    SCOPED_TRACE(kind);
    messages.clear();
    const std::string mp3 = kind == "untagged" ? UntaggedMp3(*this, "plain.mp3") : OtherTaggersFile(*this, kind);
    Backdate(mp3);
    const TFileState before = StateOf(mp3);
    Open(mp3);
    Press("btnSave");
    EXPECT_TRUE(messages.empty()) << messages.front();
    EXPECT_TRUE(StateOf(mp3) == before);
    // A field typed and taken back again is no change either.
    Field("Edit8")->setText("Typed");
    Field("Edit8")->setText(QString::fromStdString(kind == "untagged" ? "" : "Old title"));
    Press("btnSave");
    EXPECT_TRUE(messages.empty()) << messages.front();
    EXPECT_TRUE(StateOf(mp3) == before);
    tags->hide();
  }
}

// Emptying what the tag still holds leaves nothing to save: the ID3v2 tag goes, the ID3v1 tag
// and the audio stay, and the editor shows every field empty.
TEST_F(TagsEditorTest, EmptyingTheLastFrameRemovesTheTagAndKeepsTheV1Tag) {
  const std::string red = MakePng(home.Root() + "/red.png", qRgb(255, 0, 0));
  const struct {
    const char* name;
    std::string frame;   // the tag's only frame, as mutagen adds it
    int version;
    const char* field;   // emptied, or "" to delete the shown picture
  } cases[] = {
      {"title", "TIT2(encoding=3, text=['Only title'])", 3, "Edit8"},
      {"recording time", "TDRC(encoding=3, text=['2015-03-01 10:20'])", 4, "Edit12"},
      {"picture", "APIC(encoding=0, mime='image/png', type=3, desc='', data=open('" + red + "','rb').read())", 3, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    messages.clear();
    const std::string mp3 = UntaggedMp3(*this, std::string(c.name) + ".mp3");
    const std::string audio = AudioHash(mp3);
    Mutagen("from mutagen.id3 import TDRC\n"
            "t = ID3()\nt.add(" + c.frame + ")\n"
            "t.save('" + mp3 + "', v2_version=" + std::to_string(c.version) + ", v1=2)\n"
            "f = open('" + mp3 + "', 'r+b'); f.seek(-128, 2); f.write(b'TAG' + b'V1 title'.ljust(30, b'\\0')); f.close()\n");
    Open(mp3);
    if (*c.field) {
      ASSERT_FALSE(Text(c.field).empty());
      Field(c.field)->setText("");
    } else {
      ASSERT_TRUE(PictureShown());
      Press("btnDeleteAPIC");
    }
    Press("btnSave");
    EXPECT_TRUE(messages.empty()) << messages.front();
    messages.clear();
    for (const char* f : {"Edit8", "Edit10", "Edit11", "Edit12", "Edit17", "Edit16", "Edit18", "Edit15"})
      EXPECT_EQ(Text(f), "") << f;
    EXPECT_FALSE(PictureShown());
    {
      TagLib::MPEG::File file(mp3.c_str());
      EXPECT_FALSE(file.hasID3v2Tag());
      ASSERT_TRUE(file.hasID3v1Tag());
      EXPECT_EQ(file.ID3v1Tag()->title().to8Bit(true), "V1 title");
    }
    EXPECT_EQ(Mutagen("from mutagen.id3 import ID3NoHeaderError\n"
                      "try: ID3('" + mp3 + "', load_v1=False); print('tag')\n"
                      "except ID3NoHeaderError: print('none')\n"),
              "none\n");
    EXPECT_EQ(AudioHash(mp3), audio);

    // The editor goes on from the file as it is now: a title typed afterwards makes a new tag.
    Field("Edit8")->setText("Again");
    Press("btnSave");
    EXPECT_TRUE(messages.empty()) << messages.front();
    EXPECT_EQ(Mutagen("print(ID3('" + mp3 + "', load_v1=False)['TIT2'].text)\n"), "['Again']\n");
    tags->hide();
  }
}


// The cover is drawn whole in the picture control, scaled with its aspect kept to fill the
// control one way, and no button lies over it. Each cover has a blue frame around a red
// middle, so that a cut edge or a button over it shows in the window as painted.
TEST_F(TagsEditorTest, TheCoverIsShownWholeWithItsAspectAndNothingOverIt) {
  const std::string mp3 = home.Media("song.mp3", 1.0);
  const QSize covers[] = {{300, 300}, {300, 150}, {150, 300}};
  for (const QSize cover : covers) {
    SCOPED_TRACE(std::to_string(cover.width()) + "x" + std::to_string(cover.height()));
    QImage image(cover, QImage::Format_RGB32);
    image.fill(qRgb(0, 0, 255));
    const int border = std::min(cover.width(), cover.height()) / 8;
    QPainter(&image).fillRect(image.rect().adjusted(border, border, -border, -border), qRgb(255, 0, 0));
    const std::string png = home.Root() + "/cover.png";
    ASSERT_TRUE(image.save(QString::fromStdString(png), "PNG"));
    Mutagen("t = ID3()\n"
            "t.add(APIC(encoding=0, mime='image/png', type=3, desc='front', data=open('" + png + "','rb').read()))\n"
            "t.save('" + mp3 + "', v2_version=3)\n");
    Open(mp3);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(tags.get()));
    QCoreApplication::processEvents();

    auto* label = tags->findChild<QLabel*>("ImageControl1");
    const QPixmap shown = label->pixmap();
    ASSERT_FALSE(shown.isNull());
    const QSize size = shown.deviceIndependentSize().toSize();
    const QRect area = label->contentsRect();
    EXPECT_GE(std::min(area.width(), area.height()), 100);
    // Scaled with its aspect, to the control's width or its height.
    EXPECT_LE(std::abs(size.width() * cover.height() - size.height() * cover.width()),
              std::max(cover.width(), cover.height()));
    EXPECT_TRUE(std::abs(size.width() - area.width()) <= 1 || std::abs(size.height() - area.height()) <= 1)
        << size.width() << "x" << size.height() << " in " << area.width() << "x" << area.height();
    const QRect drawn = QStyle::alignedRect(label->layoutDirection(), label->alignment(), size, area);
    EXPECT_TRUE(area.contains(drawn));
    const QRect inWindow(label->mapTo(tags.get(), drawn.topLeft()), drawn.size());
    EXPECT_TRUE(tags->rect().contains(inWindow));
    EXPECT_TRUE(label->parentWidget()->rect().contains(label->geometry()));
    for (const char* name : {"btnDeleteAPIC", "btnSaveAPIC", "btnAddAPIC"}) {
      auto* button = tags->findChild<QPushButton*>(name);
      const QRect at(button->mapTo(tags.get(), QPoint(0, 0)), button->size());
      EXPECT_FALSE(at.intersects(inWindow)) << name;
    }
    // As painted: the frame at the top and the bottom edge, the middle inside.
    const QImage painted = tags->grab().toImage();
    const int x = inWindow.center().x();
    auto blue = [&](int y) { const QRgb p = painted.pixel(x, y); return qBlue(p) > 200 && qRed(p) < 60; };
    EXPECT_TRUE(blue(inWindow.top() + 1));
    EXPECT_TRUE(blue(inWindow.bottom() - 1));
    EXPECT_GT(qRed(painted.pixel(inWindow.center())), 200);
    tags->hide();
  }
}

}  // namespace
