// The error-text table behind print_error: FFmpeg's own codes first, then system error numbers
// (negated), each followed by its Windows Sockets twin where one exists, then the socket codes
// without a twin. Lookup takes the first matching row, so the order matters.
#include <cstdio>

#include "Src/runtime/FFUtils.h"

namespace {

// One row: a negative code as print_error receives it, and the text it gets. A code with no row
// falls through to the generic "Error number" text.
struct TErrorRow {
  // Compared with == against the caller's value exactly as passed, so a positive system or socket
  // number never matches; the rows hold them negated. The FFmpeg codes are written as literals,
  // not taken from the macros named beside them, so a row only matches while the literal and what
  // FFmpeg returns agree.
  int Code;
  const char* Text;
};

// print_error scans from the top and stops at the first equal code, so a code listed twice only
// ever shows its first text, and a new row for a code already present changes nothing unless it
// goes above the old one. The -22 row and the AVERROR_INVALIDDATA row have different codes and so
// never compete. The socket-only rows at the end carry the constant's name as their text, so
// -10035 prints as "WSAEWOULDBLOCK" rather than as a sentence.
constexpr TErrorRow kErrorTable[] = {
    {-1179861752, "Bitstream filter not found"},  // AVERROR_BSF_NOT_FOUND
    {-558323010, "Internal bug, should not have happened"},  // AVERROR_BUG
    {-541545794, "Internal bug, should not have happened"},  // AVERROR_BUG2
    {-1397118274, "Buffer too small"},  // AVERROR_BUFFER_TOO_SMALL
    {-1128613112, "Decoder not found"},  // AVERROR_DECODER_NOT_FOUND
    {-1296385272, "Demuxer not found"},  // AVERROR_DEMUXER_NOT_FOUND
    {-1129203192, "Encoder not found"},  // AVERROR_ENCODER_NOT_FOUND
    {-541478725, "End of file"},  // AVERROR_EOF
    {-1414092869, "Immediate exit requested"},  // AVERROR_EXIT
    {-542398533, "Generic error in an external library"},  // AVERROR_EXTERNAL
    {-1279870712, "Filter not found"},  // AVERROR_FILTER_NOT_FOUND
    {-1094995529, "Invalid data found when processing input"},  // AVERROR_INVALIDDATA
    {-1481985528, "Muxer not found"},  // AVERROR_MUXER_NOT_FOUND
    {-1414549496, "Option not found"},  // AVERROR_OPTION_NOT_FOUND
    {-1163346256, "Not yet implemented in FFmpeg, patches welcome"},  // AVERROR_PATCHWELCOME
    {-1330794744, "Protocol not found"},  // AVERROR_PROTOCOL_NOT_FOUND
    {-1381258232, "Stream not found"},  // AVERROR_STREAM_NOT_FOUND
    {-1313558101, "Unknown error occurred"},  // AVERROR_UNKNOWN
    {-733130664, "Requested feature is flagged experimental. Set strict_std_compliance if you really want to use it."},  // AVERROR_EXPERIMENTAL
    {-1668179713, "Input changed between calls. Reconfiguration is required. (can be OR-ed with AVERROR_OUTPUT_CHANGED)"},  // AVERROR_INPUT_CHANGED
    {-1668179714, "Output changed between calls. Reconfiguration is required. (can be OR-ed with AVERROR_INPUT_CHANGED)"},  // AVERROR_OUTPUT_CHANGED
    {-808465656, "HTTP or RTSP error: bad request(400)"},  // AVERROR_HTTP_BAD_REQUEST
    {-825242872, "HTTP or RTSP error: unauthorized(401)"},  // AVERROR_HTTP_UNAUTHORIZED
    {-858797304, "HTTP or RTSP error: forbidden(403)"},  // AVERROR_HTTP_FORBIDDEN
    {-875574520, "HTTP or RTSP error: not found(404)"},  // AVERROR_HTTP_NOT_FOUND
    {-1482175736, "HTTP or RTSP error: other error(4xx)"},  // AVERROR_HTTP_OTHER_4XX
    {-1482175992, "HTTP or RTSP error: server error(5xx)"},  // AVERROR_HTTP_SERVER_ERROR
    {-2, "No such file or directory"},
    {-3, "No such process"},
    {-4, "Interrupted function call"},
    {-10004, "Interrupted function call"},
    {-4, "Interrupted function call"},
    {-10004, "Interrupted function call"},
    {-5, "I/O error"},
    {-6, "No such device or address"},
    {-7, "Argument list too long"},
    {-8, "Exec format error"},
    {-9, "Bad file descriptor"},
    {-10009, "Bad file descriptor"},
    {-10, "No child processes"},
    {-11, "Resource temporarily unavailable / Try again"},
    {-12, "Not enough space / Out of memory"},
    {-13, "Permission denied"},
    {-10013, "Permission denied"},
    {-14, "Bad address"},
    {-10014, "Bad address"},
    {-15, "Block device required"},
    {-16, "Device or resource busy"},
    {-17, "File exists"},
    {-18, "Invalid cross-device link"},
    {-19, "No such device"},
    {-20, "Not a directory"},
    {-21, "Is a directory"},
    {-22, "Invalid argument / Invalid data found when processing input"},
    {-10022, "Invalid argument / Invalid data found when processing input"},
    {-23, "Too many open files in system"},
    {-24, "Too many open files"},
    {-10024, "Too many open files"},
    {-25, "Inappropriate ioctl for device"},
    {-26, "Text file busy"},
    {-27, "File too large"},
    {-28, "No space left on device"},
    {-29, "Illegal seek"},
    {-30, "Read-only file system"},
    {-31, "Too many links"},
    {-32, "Broken pipe"},
    {-33, "Numerical argument out of domain"},
    {-34, "Numerical result out of range"},
    {-35, "Resource deadlock avoided"},
    {-36, "File name too long"},
    {-10063, "File name too long"},
    {-37, "No locks available"},
    {-38, "Function not implemented"},
    {-39, "Directory not empty"},
    {-10066, "Directory not empty"},
    {-40, "Too many levels of symbolic links"},
    {-10062, "Too many levels of symbolic links"},
    {-43, "Identifier removed"},
    {-44, "Channel number out of range"},
    {-45, "Level 2 not synchronized"},
    {-46, "Level 3 halted"},
    {-47, "Level 3 reset"},
    {-48, "Link number out of range"},
    {-49, "Protocol driver not attached"},
    {-50, "No CSI structure available"},
    {-51, "Level 2 halted"},
    {-52, "Invalid exchange"},
    {-53, "Invalid request descriptor"},
    {-54, "Exchange full"},
    {-55, "No anode"},
    {-56, "Invalid request code"},
    {-57, "Invalid slot"},
    {-59, "Bad font file format"},
    {-60, "Device not a stream"},
    {-61, "No data available"},
    {-62, "Timer expired"},
    {-63, "Out of streams resources"},
    {-64, "Machine is not on the network"},
    {-65, "Package not installed"},
    {-66, "Object is remote"},
    {-10071, "Object is remote"},
    {-67, "Link has been severed"},
    {-68, "Advertise error"},
    {-69, "Srmount error"},
    {-70, "Communication error on send"},
    {-71, "Protocol error"},
    {-72, "Multihop attempted"},
    {-73, "RFS specific error"},
    {-74, "Bad message"},
    {-75, "Value too large for defined data type"},
    {-76, "Name not unique on network"},
    {-77, "File descriptor in bad state"},
    {-78, "Remote address changed"},
    {-79, "Can not access a needed shared library"},
    {-80, "Accessing a corrupted shared library"},
    {-81, ".lib section in a.out corrupted"},
    {-82, "Attempting to link in too many shared libraries"},
    {-83, "Cannot exec a shared library directly"},
    {-84, "Invalid or incomplete multibyte or wide character"},
    {-85, "Interrupted system call should be restarted"},
    {-86, "Streams pipe error"},
    {-87, "Too many users"},
    {-10068, "Too many users"},
    {-88, "Socket operation on non-socket"},
    {-10038, "Socket operation on non-socket"},
    {-89, "Destination address required"},
    {-10039, "Destination address required"},
    {-90, "Message too long"},
    {-10040, "Message too long"},
    {-91, "Protocol wrong type for socket"},
    {-10041, "Protocol wrong type for socket"},
    {-92, "Protocol not available"},
    {-10042, "Protocol not available"},
    {-93, "Protocol not supported"},
    {-10043, "Protocol not supported"},
    {-94, "Socket type not supported"},
    {-10044, "Socket type not supported"},
    {-95, "Operation not supported"},
    {-10045, "Operation not supported"},
    {-96, "Protocol family not supported"},
    {-10046, "Protocol family not supported"},
    {-97, "Address family not supported by protocol"},
    {-10047, "Address family not supported by protocol"},
    {-98, "Address already in use"},
    {-10048, "Address already in use"},
    {-99, "Cannot assign requested address"},
    {-10049, "Cannot assign requested address"},
    {-100, "Network is down"},
    {-10050, "Network is down"},
    {-101, "Network is unreachable"},
    {-10051, "Network is unreachable"},
    {-102, "Network dropped connection on reset"},
    {-10052, "Network dropped connection on reset"},
    {-103, "Software caused connection abort"},
    {-10053, "Software caused connection abort"},
    {-104, "Connection reset by peer"},
    {-10054, "Connection reset by peer"},
    {-105, "No buffer space available"},
    {-10055, "No buffer space available"},
    {-106, "Transport endpoint is already connected"},
    {-10056, "Transport endpoint is already connected"},
    {-107, "Transport endpoint is not connected"},
    {-10057, "Transport endpoint is not connected"},
    {-108, "Cannot send after transport endpoint shutdown"},
    {-10058, "Cannot send after transport endpoint shutdown"},
    {-109, "Too many references: cannot splice"},
    {-10059, "Too many references: cannot splice"},
    {-110, "Connection timed out"},
    {-10060, "Connection timed out"},
    {-111, "Connection refused"},
    {-10061, "Connection refused"},
    {-112, "Host is down"},
    {-10064, "Host is down"},
    {-113, "No route to host"},
    {-10065, "No route to host"},
    {-114, "Operation already in progress"},
    {-10037, "Operation already in progress"},
    {-115, "Operation now in progress"},
    {-10036, "Operation now in progress"},
    {-116, "Stale file handle"},
    {-10070, "Stale file handle"},
    {-117, "Structure needs cleaning"},
    {-118, "Not a XENIX named type file"},
    {-119, "No XENIX semaphores available"},
    {-120, "Is a named type file"},
    {-121, "Remote I/O error"},
    {-122, "Disk quota exceeded"},
    {-10069, "Disk quota exceeded"},
    {-123, "No medium found"},
    {-124, "Wrong medium type"},
    {-125, "Operation Canceled"},
    {-126, "Required key not available"},
    {-127, "Key has expired"},
    {-128, "Key has been revoked"},
    {-129, "Key was rejected by service"},
    {-130, "Owner died"},
    {-131, "State not recoverable"},
    {-10035, "WSAEWOULDBLOCK"},
    {-10067, "WSAEPROCLIM"},
    {-10101, "WSAEDISCON"},
    {-10091, "WSASYSNOTREADY"},
    {-10092, "WSAVERNOTSUPPORTED"},
    {-10093, "WSANOTINITIALISED"},
    {-11001, "WSAHOST_NOT_FOUND"},
    {-11002, "WSATRY_AGAIN"},
    {-11003, "WSANO_RECOVERY"},
    {-11004, "WSANO_DATA"},
    {-10102, "WSAENOMORE"},
    {-10103, "WSAECANCELLED"},
    {-10104, "WSAEINVALIDPROCTABLE"},
    {-10105, "WSAEINVALIDPROVIDER"},
    {-10106, "WSAEPROVIDERFAILEDINIT"},
    {-10107, "WSASYSCALLFAILURE"},
    {-10108, "WSASERVICE_NOT_FOUND"},
    {-10109, "WSATYPE_NOT_FOUND"},
    {-10110, "WSA_E_NO_MORE"},
    {-10111, "WSA_E_CANCELLED"},
    {-10112, "WSAEREFUSED"},
};

// Pins the row count at compile time, so adding or removing a row stops the build until this
// number is changed to match.
static_assert(sizeof(kErrorTable) / sizeof(kErrorTable[0]) == 218);

}  // namespace

// Looks AErr up in the table, falls back to a formatted number, then adds the optional prefix.
// AText is only an output, and it is rebuilt on every call.
void print_error(const std::string& AName, int AErr, std::string& AText) {
  // Cleared first so that the emptiness test below only reflects this lookup. Whatever AText held
  // before the call never survives into the result.
  AText.clear();
  // A linear scan in table order. The first match wins, which is why row order matters.
  for (const TErrorRow& row : kErrorTable) {
    if (row.Code == AErr) {
      AText = row.Text;
      // Stop at the first match so that a later row with the same code cannot override it.
      break;
    }
  }
  // Every row's text is non-empty, so an empty AText here means that no row matched.
  if (AText.empty()) {
    // Room for the longest result. With AErr = INT_MIN the text is 13 + 11 + 9 = 33 characters
    // plus the terminator, well under 48.
    char buf[48];
    // For example, AErr = -9999 has no row and becomes "Error number -9999 occurred".
    std::snprintf(buf, sizeof buf, "Error number %d occurred", AErr);
    AText = buf;
  }
  // For example, AName "open" with AErr -2 gives "open: No such file or directory". An empty AName
  // leaves the text bare.
  if (!AName.empty()) AText = AName + ": " + AText;
}
