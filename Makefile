# Front door: CMake + Ninja underneath.
JOBS    ?= $(shell nproc)
PREFIX  ?= /usr/local
BUILD    = build
TBUILD   = build-test
CBUILD   = build-test-clang
BBUILD   = build-bench
KBUILD   = build-kernel
# The demo's scratch folder belongs to the checkout, so that every user's
# demo has its own.
DEMODIR ?= $(CURDIR)/$(BUILD)/demo
# Seconds the demo's banner stays before the tool takes the screen.
DEMO_PAUSE ?= 2
demo_dir = $(abspath $(DEMODIR))
# Checks, and installs when missing, the Debian packages of a set: "build"
# for the program, "test" for the tests and benchmarks as well, "kernel"
# for the kernel test.
DEPS     = tools/deps

.PHONY: all test test-clang test-kernel bench demo install uninstall clean soak

all:
	@$(DEPS) build
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	cmake --build $(BUILD) -j $(JOBS)

test:
	@$(DEPS) test
	cmake -S . -B $(TBUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DIIC_TESTS=ON -DIIC_SANITIZE=ON -DIIC_WERROR=ON >/dev/null
	cmake --build $(TBUILD) -j $(JOBS)
	@ctest --test-dir $(TBUILD) --output-on-failure -j $(JOBS) || \
	  { tools/failed $(TBUILD); tools/skipped $(TBUILD); exit 1; }
	@tools/skipped $(TBUILD)

# The same suite built with clang, so that both compilers keep it free of
# warnings.
test-clang:
	@$(DEPS) test
	CXX=clang++ cmake -S . -B $(CBUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DIIC_TESTS=ON -DIIC_SANITIZE=ON -DIIC_WERROR=ON >/dev/null
	cmake --build $(CBUILD) -j $(JOBS)
	@ctest --test-dir $(CBUILD) --output-on-failure -j $(JOBS) || \
	  { tools/failed $(CBUILD); tools/skipped $(CBUILD); exit 1; }
	@tools/skipped $(CBUILD)

# The I2C adapter link against a real kernel driver, in a QEMU guest.
test-kernel:
	@$(DEPS) kernel
	cmake -S . -B $(KBUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DIIC_KERNEL_TEST=ON >/dev/null
	cmake --build $(KBUILD) -j $(JOBS) --target kt_gadget kt_linktest
	tests/kernel/run $(KBUILD)

bench:
	@$(DEPS) test
	cmake -S . -B $(BBUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DIIC_BENCH=ON >/dev/null
	cmake --build $(BBUILD) -j $(JOBS)
	@# Every benchmark runs; one that misses a goal or fails makes the run fail at the end.
	@status=0; for b in $(BBUILD)/bench_*; do [ -x "$$b" ] || continue; echo "== $$b"; "$$b" || { echo "== $$b: a goal missed or a figure failed"; status=1; }; done; exit $$status

# The tool on a scratch copy of the demo model, with the simulated monitor
# and a bus trace of the whole session.  The tool's exit status is 1 both
# after EXIT and when it refuses an unsuitable terminal, so a session counts
# as started when the tool reached its bus and wrote the trace.  Its standard
# error is kept until the screen is given back.
demo: all
	@[ -t 0 ] && [ -t 1 ] || { echo "make demo: the tool needs a terminal for its standard input and output; run make demo in one" >&2; exit 1; }
	@rm -rf "$(demo_dir)" && mkdir -p "$(demo_dir)" && cp -r demo/. "$(demo_dir)/"
	@echo "To see the monitor's picture, run in a second terminal: $(CURDIR)/$(BUILD)/iicadjust view --state $(demo_dir)/iicadjust-sim.state"
	@echo "To leave the tool: Esc, then Left or Right until EXIT is highlighted, Enter, q, then Y"
	@sleep $(DEMO_PAUSE)
	@cd "$(demo_dir)" && IICADJUST_PORT=sim IICADJUST_TRACE="$(demo_dir)/bus.vcd" \
	  IICADJUST_SIM_LOG="$(demo_dir)/monitor.log" "$(CURDIR)/$(BUILD)/iicadjust" 2>iicadjust.err; \
	  if [ ! -e bus.vcd ]; then \
	    echo "make demo: the tool did not start:" >&2; cat iicadjust.err >&2; exit 1; \
	  fi; \
	  cat iicadjust.err >&2; \
	  echo "Bus trace of this session: $(demo_dir)/bus.vcd (open it in PulseView)"; \
	  echo "Simulated monitor's log: $(demo_dir)/monitor.log"

# The long soaks: a million random keys through the whole program, then a
# station's twelve-hour shift on the release build: 100,000 sets and 1,000
# EDID downloads, in one run and a process each, resident memory and open
# descriptors sampled (start, end, peak).  IICADJUST_SHIFT_SETS and
# IICADJUST_SHIFT_DOWNLOADS make the shift shorter.
soak:
	@$(DEPS) test
	cmake -S . -B $(TBUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DIIC_TESTS=ON -DIIC_SANITIZE=ON -DIIC_WERROR=ON >/dev/null
	cmake --build $(TBUILD) -j $(JOBS) --target test_soak
	IICADJUST_SOAK_KEYS=1000000 $(TBUILD)/test_soak
	cmake -S . -B $(BBUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DIIC_BENCH=ON >/dev/null
	cmake --build $(BBUILD) -j $(JOBS) --target bench_station iicadjust
	$(BBUILD)/bench_station --shift

# DESTDIR, from the command line or the environment, is honoured by
# cmake --install; the list of what it put in place is kept in the build
# folder for uninstall.
install: all
	cmake --install $(BUILD) --prefix $(PREFIX)

uninstall:
	@tools/uninstall $(BUILD)

clean:
	rm -rf $(BUILD) $(TBUILD) $(CBUILD) $(BBUILD) $(KBUILD)
