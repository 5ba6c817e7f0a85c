// The work file, the model file, and the file messages.
//
// MNT.WRK names the current model; its first word becomes workname.  The
// model file is workname with its four-character extension replaced by
// ".SFD", and holds exactly the 1067 bytes of the model record.
#include "fileio.h"

#include <algorithm>
#include <bit>
#include <cctype>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>

#include "adjust.h"
#include "conio.h"
#include "dos.h"
#include "files.h"
#include "globals.h"
#include "jobrec.h"

namespace {

const char WORK_FILE[] = "MNT.WRK";
const char NO_NAME[] = "NONAME.SFD";
constexpr int NAME_SIZE = sizeof workname;  // 22 characters and the terminator

// Where the file messages appear, and where the title line shows the name.
constexpr int8_t MSG_X = 20, MSG_Y = 10;
constexpr int TITLE_X = 45, TITLE_Y = 0;
constexpr int TITLE_ATTR = 0x75;
constexpr int POPUP_BACK = 4, POPUP_FORE = 15;  // white on red
constexpr unsigned MESSAGE_MS = 1000;

// ---------------------------------------------------------------------------
// Pop-up messages
// ---------------------------------------------------------------------------

// Shows `comment` white on red at (x + 1, y + 1), runs `wait`, and puts back
// the rectangle of one cell around the text.  Positions from 1.  The caller's
// window is set back; the attribute stays white on red.  The saved cells are
// held on the heap; when none can be had the program ends with status 0.
void show_message(int8_t x, int8_t y, const char* comment, void (*wait)()) {
    text_info caller;
    gettextinfo(&caller);
    window(1, 1, 80, 25);

    const int len = static_cast<int>(std::strlen(comment));
    const int right = x + len + 2, bottom = y + 2;
    const std::unique_ptr<uint8_t, void (*)(void*)> cells(
        static_cast<uint8_t*>(std::malloc(static_cast<size_t>(3 * (len + 3) * 2))), std::free);
    if (cells == nullptr) dos_exit(0);
    gettext(x, y, right, bottom, cells.get());

    textbackground(POPUP_BACK);
    textcolor(POPUP_FORE);
    gotoxy(x + 1, y + 1);
    cputs(comment);
    wait();

    puttext(x, y, right, bottom, cells.get());
    window(caller.winleft, caller.wintop, caller.winright, caller.winbottom);
}

void wait_a_second() { delay(MESSAGE_MS); }

// One key; an extended key delivers 0 and then its scan code.
void wait_for_key() {
    if (getch() == 0) getch();
}

// ---------------------------------------------------------------------------
// The record's bytes
// ---------------------------------------------------------------------------

// Reverses the byte order of every multi-byte field of a record image in
// place: the Cal_Mnt values and the two frequencies of each MData entry.
// Applied after reading and before writing on a big-endian host.
void swap_wide_fields(uint8_t* image) {
    uint8_t* cal = image + offsetof(SFD, Cal_Mnt);
    for (size_t i = 0; i < sizeof(SFD::Cal_Mnt); i += 2) std::swap(cal[i], cal[i + 1]);
    for (size_t m = 0; m < std::size(FDATA.MData); ++m) {
        uint8_t* freq =
            image + offsetof(SFD, MData) + m * sizeof(Mode_Save) + offsetof(Mode_Save, Frequency);
        std::reverse(freq, freq + 4);
        std::reverse(freq + 4, freq + 8);
    }
}

// The file's bytes of a record: 16-bit values and floats little-endian.
void record_to_bytes(const SFD& record, uint8_t* bytes) {
    std::memcpy(bytes, &record, SFD_SIZE);
    if (std::endian::native == std::endian::big) swap_wide_fields(bytes);
}

void record_from_bytes(const uint8_t* bytes, SFD& record) {
    uint8_t image[SFD_SIZE];
    std::memcpy(image, bytes, SFD_SIZE);
    if (std::endian::native == std::endian::big) swap_wide_fields(image);
    std::memcpy(&record, image, SFD_SIZE);
}

// ---------------------------------------------------------------------------
// Names
// ---------------------------------------------------------------------------

// The model file name: the work name less its last four characters, then
// ".SFD".
void model_file_name(const char* word, char* name) {
    const int len = static_cast<int>(std::strlen(word));
    std::snprintf(name, NAME_SIZE, "%.*s.SFD", len > 4 ? len - 4 : 0, word);
}

// Why a work file's first word names no model.
enum class WordFault { none, too_long, control };

// The first word of the work file's text (the characters up to white space,
// after any leading white space), less a leading UTF-8 byte-order mark that
// Windows editors write.  A word too long for workname is refused, as is one
// holding a control byte (a CR that is not a line end, a NUL, ...): a cut or
// odd name could belong to some other model's file.  `bad` gets the control
// byte.
WordFault first_word(const char* text, size_t size, char* word, unsigned char& bad) {
    static constexpr char BOM[] = "\xEF\xBB\xBF";
    size_t i = 0;
    if (size >= 3 && std::memcmp(text, BOM, 3) == 0) i = 3;
    const auto blank = [&](size_t k) {
        const char c = text[k];
        if (c == ' ' || c == '\t' || c == '\n') return true;
        // CR only as a line end: before LF, before other white space, at the end.
        return c == '\r' && (k + 1 == size || text[k + 1] == '\n' || text[k + 1] == ' ' ||
                             text[k + 1] == '\t' || text[k + 1] == '\r');
    };
    while (i < size && blank(i)) ++i;
    int n = 0;
    for (; i < size && !blank(i); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7F) {
            bad = c;
            return WordFault::control;
        }
        if (n == NAME_SIZE - 1) return WordFault::too_long;
        word[n++] = static_cast<char>(c);
    }
    word[n] = '\0';
    return WordFault::none;
}

// Reads the work file's first word into workname.  False when the work file
// cannot be read (missing, not a regular file) or its word is refused; `why`
// (when given, `why_size` bytes) then says which.
bool read_work_name(char* why = nullptr, size_t why_size = 0) {
    char text[4096];
    const int got = read_regular_file(WORK_FILE, text, sizeof text);
    char word[NAME_SIZE];
    unsigned char bad = 0;
    const WordFault fault =
        got < 0 ? WordFault::none : first_word(text, static_cast<size_t>(got), word, bad);
    if (got >= 0 && fault == WordFault::none) {
        std::memcpy(workname, word, std::strlen(word) + 1);
        return true;
    }
    if (why == nullptr) return false;
    if (got < 0)
        std::snprintf(why, why_size, "%s cannot be read (%s)", WORK_FILE, file_error_text(errno));
    else if (fault == WordFault::too_long)
        std::snprintf(why, why_size, "the first word of %s is longer than %d characters", WORK_FILE,
                      NAME_SIZE - 1);
    else
        std::snprintf(why, why_size, "the first word of %s holds a control character (0x%02X)",
                      WORK_FILE, bad);
    return false;
}

// Takes the model file for this program alone; a second program on the same
// model ends here, before it shows anything, so that neither undoes the
// other's saves.
void hold_model_file(const char* name) {
    if (hold_data_file(name) == 0) return;
    char text[NAME_SIZE + 96];
    std::snprintf(text, sizeof text, "iicadjust: %s is in use by another iicadjust; not started",
                  name);
    report_at_exit(text);
    dos_exit(1);
}

}  // namespace

void model_in_use(char* name) {
    if (workname[0] == '\0') name[0] = '\0';
    else model_file_name(workname, name);
}

void message(int8_t x, int8_t y, const char* comment) {
    show_message(x, y, comment, wait_a_second);
}

void message2(int8_t x, int8_t y, const char* comment) {
    show_message(x, y, comment, wait_for_key);
}

// Start-up: names the model from the work file, loads it and shows the name
// in the title line.  Without a usable work file the model is NONAME.SFD and
// the record stays as it is.  The model file is held before any message is
// shown.
void model_set(int) {
    claim_own_file(WORK_FILE);
    const bool named = read_work_name();
    char name[NAME_SIZE];
    if (named) model_file_name(workname, name);
    else std::memcpy(name, NO_NAME, sizeof NO_NAME);
    claim_model_files(name);
    job_claim_files();
    hold_model_file(name);
    if (named) {
        data_load(name);
    } else {
        message2(MSG_X, MSG_Y, " Can't Open Model File ");
        std::memcpy(workname, NO_NAME, sizeof NO_NAME);
    }
    GotoXY(TITLE_X, TITLE_Y);
    textattr(TITLE_ATTR);
    cprintf("%12s", workname);
}

// Reads up to a whole record from the file.  A shorter file fills only as many
// bytes as it holds; the rest of the record keeps what it had.  Only a
// regular file loads: a folder, a device or a FIFO is " Can't Open File ".
void data_load(const char* file_name) {
    uint8_t bytes[SFD_SIZE];
    record_to_bytes(FDATA, bytes);
    if (load_data_file(file_name, bytes, SFD_SIZE) < 0) message(MSG_X, MSG_Y, " Can't Open File ");
    model_from_bytes(bytes);
}

std::string taught_file(const std::string& model) {
    std::string base = model.substr(model.find_last_of('/') + 1);
    const size_t dot = base.find_last_of('.');
    if (dot != std::string::npos && dot > 0) base.erase(dot);
    return base + ".align";
}

void claim_model_files(const char* model) {
    claim_own_file(model);
    claim_own_file(taught_file(model).c_str());
}

void model_from_bytes(const uint8_t* bytes) {
    record_from_bytes(bytes, FDATA);
    // 0xFF in the last item's code switches the screens' sending and
    // storing of values off.
    NON_LINE_ADJ = FDATA.ADJ_Data[0][25] == 0xFF ? 0 : 1;
}

void model_to_bytes(uint8_t* bytes) { record_to_bytes(FDATA, bytes); }

// Writes the whole record to the model file.  The old file is replaced in
// one step, so a failure at any point leaves it as it was; a model that
// could not be read, or that is not a regular file, is never replaced.
void data_save_auto(void) {
    char name[NAME_SIZE];
    model_file_name(workname, name);
    uint8_t bytes[SFD_SIZE];
    record_to_bytes(FDATA, bytes);
    bool kept_outside = false;
    if (save_data_file(name, bytes, SFD_SIZE, kept_outside) != 0) {
        message(MSG_X, MSG_Y, " Can't Save File ");
        return;
    }
    // Told once the program ends, not over the screen.
    if (kept_outside) {
        char text[2 * NAME_SIZE + 96];
        std::snprintf(text, sizeof text,
                      "iicadjust: %s was changed on disk by someone else; that version is kept as "
                      "%s~",
                      name, name);
        report_at_exit(text);
    }
}

// The model file the work file names, for the commands that work without the
// screen: the first word of MNT.WRK becomes workname and `name` (at least 23
// characters) the model file built from it.  No message is shown; false,
// with the reason in `why`, when there is no usable work file.
bool work_model_file(char* name, char* why, size_t why_size) {
    const bool named = read_work_name(why, why_size);
    if (named) model_file_name(workname, name);
    return named;
}

bool model_named_by(const char* text, size_t size, char* name) {
    char word[NAME_SIZE];
    unsigned char bad = 0;
    if (first_word(text, size, word, bad) != WordFault::none) return false;
    model_file_name(word, name);
    return true;
}
