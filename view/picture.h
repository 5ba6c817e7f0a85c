// What `iicadjust view` draws, apart from the terminal, so that tests and
// benchmarks can drive it: the model whose codes the picture follows, what
// the view shows for a state, the cells it draws and the writer that sends
// only the cells that changed (view.cpp, picture.cpp).
#pragma once
#include <cstddef>
#include <string>
#include <vector>

#include "cell_diff.h"
#include "raster.h"
#include "simstate.h"

namespace view {

// The model file the tool working in `folder` runs: the one its work file
// MNT.WRK names, by the program's own rule, found from that folder.  Empty,
// with the reason in why, when the work file names none.
std::string tool_model_file(const std::string& folder, std::string& why);

// The VCP codes of the model file at path, read as the program reads a
// model: from a regular file only (a FIFO or a device never holds the view
// up), read-only, and exactly a model record's 1067 bytes.  False with the
// reason in why and the map left as it was.
bool read_item_map(const std::string& path, ItemMap& map, std::string& why);

// What the view shows: the picture (or none), the line of text under it,
// and a note above that line when the picture cannot follow the model.
struct ViewModel {
    bool picture = false;
    RasterControls controls;
    std::string line;
    std::string note;
};
// tool_alive: the process named in the state still runs.  note: why the map
// is the demo model's and not the model's, shown with the picture.
ViewModel view_model(sim::StateRead read, const sim::SimState& state, bool tool_alive,
                     const ItemMap& map, const std::string& path,
                     const std::string& note = std::string());

enum class ColourDepth { direct, indexed256 };

// One terminal cell: the upper half block with the upper pixel as its
// foreground and the lower one as its background, a blank, or text.
struct ViewCell {
    char32_t ch = U' ';
    Rgb fg, bg;
    bool operator==(const ViewCell&) const = default;
};

// The cells of a cols x rows terminal: the picture above, the note (if any)
// on the row above the last, the text on the last row.  In 256 colours every
// colour is already the palette's.
std::vector<ViewCell> compose_view(const ViewModel& model, int cols, int rows, ColourDepth depth);

// The view's encoder: colours as 24-bit or 256-colour SGR from the
// terminal's current ones, glyphs as UTF-8.  A cell's look holds its two
// colours.
class RgbEncoder final : public plat::CellEncoder {
public:
    explicit RgbEncoder(ColourDepth depth) : depth_(depth) {}
    void forget() override { fg_known_ = bg_known_ = false; }
    void put(const plat::GlassCell& c, std::string& out) override;
    size_t rewrite_cost(const plat::GlassCell& c) const override;

private:
    void colour(bool foreground, const Rgb& c, std::string& out);

    ColourDepth depth_;
    bool fg_known_ = false, bg_known_ = false;
    Rgb fg_, bg_;
};

// A cache of what is on the glass; frame() appends the bytes that bring the
// terminal from the last frame to this one.
class ViewWriter {
public:
    explicit ViewWriter(ColourDepth depth = ColourDepth::direct) : enc_(depth) {}
    void invalidate() { diff_.invalidate(); }
    void frame(const std::vector<ViewCell>& cells, int cols, int rows, std::string& out);

private:
    RgbEncoder enc_;
    plat::CellDiff diff_;
    std::vector<plat::GlassCell> glass_;  // the cells as the engine reads them
};

}  // namespace view
