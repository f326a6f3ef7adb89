// The ID3 editor's logic without its widgets: one tag object for the life of the window, the
// eight text fields, the cover picture shown and its frame index, and Save, which writes back
// into the file only the fields the user changed, so that frames other taggers wrote (several
// values, a URL's description, the year of the other version) stay as they were. Main thread
// only; the tag library never raises, so failures come back as result codes (Save) or False
// (the picture operations).
#pragma once

#include <string>

#include "tags/ID3v2Library.h"

struct TTagFields {
  // A frame of several values shows them joined by "; ".
  std::string Title, Artist, Album, Year, Genre, Track, URL;
  std::string TDRC;  // shown only, never written
};

class TTagsEditor {
 public:
  // Saves leave the frames of the other version as they are: they are not the user's edits.
  TTagsEditor() { FTag.KeepOtherVersionFrames = true; }
  TTagsEditor(const TTagsEditor&) = delete;
  TTagsEditor& operator=(const TTagsEditor&) = delete;

  // Empties the fields and the picture; no cover is shown.
  void ClearDatav2();
  // Loads the file's tag; a file without a readable tag leaves everything empty. The fields
  // are filled (the year from TYER, or else the year of TDRC) and the cover is shown.
  void LoadMP3(const std::string& AFileName);
  // Shows the picture of frame AFrameIndex (0: the cover, see CoverFrame). False, with the
  // shown picture unchanged, when there is no such frame, it holds no picture, or the image
  // cannot be decoded.
  bool LoadAPIC(int AFrameIndex);
  // The frame index of the front cover (picture type 3), or else of the first picture; -1
  // when the tag holds none.
  int CoverFrame();

  // Writes the fields whose text differs from what was loaded into the tag and saves it into
  // ASourceFile; the tag library's code. A field emptied by the user removes its frame; an
  // empty field never adds one. A changed year goes where the tag's version keeps it: TYER
  // in 2.3, TDRC in 2.4. With no field and no picture changed nothing is written (0). A tag
  // left without frames is taken out of the file (an ID3v1 tag stays). After a save the
  // editor holds the file as it now is, as a new load shows it (a tag taken out: empty
  // fields, no picture).
  int Save(const std::string& ASourceFile);
  // "Error saving ID3v2 tag, error code: N" + CR LF + the code's text.
  static std::string SaveErrorText(int ACode);

  // Deletes the picture frame shown; False when none is shown.
  bool DeleteShownPicture();
  // Replaces the picture shown (or adds one) by the image file and shows the new one. False
  // when the file cannot be read as a whole; the cover is then shown again.
  bool AddPictureFromFile(const std::string& APictureFile);
  // The name the shown picture is saved under: AChosen with its extension changed to that of
  // the MIME type (".jpg", ".png", ".gif", ".bmp"), or AChosen as it is for any other type;
  // "" when no readable picture is shown.
  std::string PictureFileName(const std::string& AChosen);
  // Writes the shown picture to AFileName (a name from PictureFileName); False on failure.
  bool SavePictureTo(const std::string& AFileName);
  // The MIME type a picture file is stored with, from its extension.
  static std::string MIMETypeOfFile(const std::string& APictureFile);

  TTagFields Fields;
  // The shown picture: its frame index (-1: none) and the image file's bytes.
  int CoverIndex() const { return FCoverIndex; }
  const std::string& CoverBytes() const { return FCoverBytes; }
  TID3v2Tag& Tag() { return FTag; }

 private:
  bool ShownPicture(std::string& bytes, std::string& mime);
  // The text of a field's frame: its values joined by "; ", "" when there is none.
  std::string FrameText(const char* id);
  // Whether a field or a picture differs from what the file holds.
  bool Changed() const;
  void SaveYear();
  void SaveURL();

  TID3v2Tag FTag;
  int FCoverIndex = -1;
  std::string FCoverBytes;
  // The fields as loaded, to tell what the user changed, and the URL's description.
  TTagFields FLoaded;
  std::string FURLDescription;
  bool FHadURL = false;
  // A picture was deleted or added since the tag was loaded or saved.
  bool FPicturesChanged = false;
};
