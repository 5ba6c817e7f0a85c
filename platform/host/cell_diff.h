// One way of bringing a terminal's cells up to date, for every writer of
// cells (the tool's screen and the view's picture): the engine keeps what is
// on the glass, finds the cells that changed and moves the cursor the
// cheapest way; each writer brings an encoder that turns a cell's look and
// glyph into bytes.  The terminal has auto-wrap off.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace plat {

// A cell as the engine keeps it: a glyph and a look, codes that only the
// writer's encoder reads (for the tool a code page 437 byte and a PC
// attribute, for the view a code point and its two colours).
struct GlassCell {
    char32_t glyph = U' ';
    uint64_t look = 0;
    bool operator==(const GlassCell&) const = default;
};

// How a writer turns a cell into bytes, knowing the terminal's current look;
// the engine decides which cells and where the cursor goes.
class CellEncoder {
public:
    // What rewrite_cost answers for a cell whose look is not the terminal's.
    static constexpr size_t NEEDS_LOOK = SIZE_MAX;

    virtual ~CellEncoder() = default;
    // The terminal's look is no longer known: a full redraw follows.
    virtual void forget() = 0;
    // Appends the cell at the cursor: its look where it differs from the
    // terminal's, then its glyph.
    virtual void put(const GlassCell& c, std::string& out) = 0;
    // The bytes put would append for c with the terminal's look as it is, or
    // NEEDS_LOOK when c needs another look.
    virtual size_t rewrite_cost(const GlassCell& c) const = 0;
};

// A cache of what is on a cols x rows glass and of where its cursor is.
class CellDiff {
public:
    // Forget the glass: the next frame draws every cell.
    void invalidate() { valid_ = false; }
    // Appends the bytes that bring the glass to cells (cols x rows, row by
    // row): only the cells that changed.  A forgotten glass or a new size
    // draws every cell, after enc.forget().
    void frame(std::span<const GlassCell> cells, int cols, int rows, CellEncoder& enc,
               std::string& out);
    // Moves the cursor to (x, y) the cheapest way: nothing, a carriage
    // return (and line feed), the unchanged cells on the way written again, a
    // forward move, or an absolute position.
    void move_to(int x, int y, CellEncoder& enc, std::string& out);

private:
    void start_over(int cols, int rows, CellEncoder& enc);
    void put_cell(int x, int y, const GlassCell& c, CellEncoder& enc, std::string& out);
    bool rewrite_is_cheaper(int x, size_t forward, const CellEncoder& enc) const;
    // The cells of row y as the glass shows them.
    const GlassCell* shown_row(int y) const {
        return shown_.data() + static_cast<size_t>(y) * static_cast<size_t>(cols_);
    }

    std::vector<GlassCell> shown_;
    int cols_ = 0, rows_ = 0;
    bool valid_ = false;     // shown_ matches the glass
    int tx_ = -1, ty_ = -1;  // the terminal's cursor; -1: not known
};

}  // namespace plat
