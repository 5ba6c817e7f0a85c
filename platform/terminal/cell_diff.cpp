// The cell-diff engine: what is on the glass, the cells that changed, and
// the cursor moved with the fewest bytes; the bytes of each cell come from
// the writer's encoder.
#include "cell_diff.h"

#include <algorithm>

namespace plat {
namespace {

void append_int(std::string& out, int v) { out += std::to_string(v); }

// The bytes of a forward move by gap columns: ESC [ C, or ESC [ n C.
size_t forward_cost(int gap) {
    if (gap == 1) return 3;
    return 3 + std::to_string(gap).size();
}

}  // namespace

// A glass of a new size, or one forgotten: nothing on it is known.
void CellDiff::start_over(int cols, int rows, CellEncoder& enc) {
    cols_ = std::max(cols, 0);
    rows_ = std::max(rows, 0);
    shown_.assign(static_cast<size_t>(cols_) * static_cast<size_t>(rows_), GlassCell{});
    tx_ = ty_ = -1;
    enc.forget();
}

// Every cell of a full redraw, else only the rows and cells that differ.
void CellDiff::frame(std::span<const GlassCell> cells, int cols, int rows, CellEncoder& enc,
                     std::string& out) {
    const bool full = !valid_ || cols != cols_ || rows != rows_;
    if (full) start_over(cols, rows, enc);
    valid_ = true;
    if (cells.size() < shown_.size()) return;  // not a whole frame: nothing to draw from
    const size_t width = static_cast<size_t>(cols_);
    for (int y = 0; y < rows_; ++y) {
        const GlassCell* row = cells.data() + static_cast<size_t>(y) * width;
        const GlassCell* shown = shown_row(y);
        if (!full && std::equal(row, row + width, shown)) continue;
        for (int x = 0; x < cols_; ++x)
            if (full || !(row[x] == shown[x])) put_cell(x, y, row[x], enc, out);
    }
}

// Whether writing the unchanged cells from the cursor up to column x again
// takes no more bytes than a forward move: only when each is in the
// terminal's current look.
bool CellDiff::rewrite_is_cheaper(int x, size_t forward, const CellEncoder& enc) const {
    const GlassCell* row = shown_row(ty_);
    size_t rewrite = 0;
    for (int i = tx_; i < x; ++i) {
        const size_t cost = enc.rewrite_cost(row[i]);
        if (cost > forward - rewrite) return false;
        rewrite += cost;
    }
    return true;
}

// A move on the same row to the right may be unchanged cells written again.
void CellDiff::move_to(int x, int y, CellEncoder& enc, std::string& out) {
    if (tx_ == x && ty_ == y) return;
    if (ty_ == y && tx_ >= 0 && x > tx_) {
        const int gap = x - tx_;
        const size_t forward = forward_cost(gap);
        if (rewrite_is_cheaper(x, forward, enc)) {
            const GlassCell* row = shown_row(y);
            for (int i = tx_; i < x; ++i) put_cell(i, y, row[i], enc, out);
            return;
        }
        out += "\x1b[";
        if (gap > 1) append_int(out, gap);
        out += 'C';
    } else if (x == 0 && ty_ == y) {
        out += '\r';
    } else if (x == 0 && ty_ >= 0 && y == ty_ + 1) {
        out += "\r\n";  // a line feed alone may only move down
    } else {
        out += "\x1b[";
        if (y > 0 || x > 0) append_int(out, y + 1);
        if (x > 0) {
            out += ';';
            append_int(out, x + 1);
        }
        out += 'H';
    }
    tx_ = x;
    ty_ = y;
}

// Draws one cell where it belongs and remembers it on the glass.
void CellDiff::put_cell(int x, int y, const GlassCell& c, CellEncoder& enc, std::string& out) {
    move_to(x, y, enc, out);
    enc.put(c, out);
    shown_[static_cast<size_t>(y) * static_cast<size_t>(cols_) + static_cast<size_t>(x)] = c;
    // With auto-wrap off the cursor stays on the last column; not every
    // terminal agrees where, so it counts as unknown there.
    tx_ = x + 1 < cols_ ? x + 1 : -1;
}

}  // namespace plat
