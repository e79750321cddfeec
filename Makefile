# Corvane: `make run` starts the program, `make test` builds and runs every test.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
# `make install` puts the command line, the desktop launcher and a desktop entry
# (so the launcher shows in the desktop's menu) under PREFIX; DESTDIR stages them.
PREFIX ?= $(HOME)/.local
DESTDIR ?=
BINDIR = $(PREFIX)/bin
APPLICATIONS_DIR = $(PREFIX)/share/applications

.PHONY: all deps configure build test run bench clean install install-files uninstall

all: build

deps:
	bash scripts/install-deps.sh

configure: deps
	cmake -S . -B $(BUILD_DIR) -G Ninja $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

run: build
	./$(BUILD_DIR)/corvane app serve

bench: build
	@set -e; for b in $(BUILD_DIR)/bench/corvane_bench_*; do \
	  [ -x "$$b" ] || continue; echo "== $$b"; "$$b"; done

clean:
	rm -rf $(BUILD_DIR)

install: build
	$(MAKE) install-files

# The files alone, from an existing build.
install-files:
	install -d "$(DESTDIR)$(BINDIR)" "$(DESTDIR)$(APPLICATIONS_DIR)"
	install -m 0755 "$(BUILD_DIR)/corvane" "$(BUILD_DIR)/corvane-desktop" "$(DESTDIR)$(BINDIR)/"
	sed 's|@BINDIR@|$(BINDIR)|g' scripts/corvane.desktop.in > "$(DESTDIR)$(APPLICATIONS_DIR)/corvane.desktop"
	chmod 0644 "$(DESTDIR)$(APPLICATIONS_DIR)/corvane.desktop"

uninstall:
	rm -f "$(DESTDIR)$(BINDIR)/corvane" "$(DESTDIR)$(BINDIR)/corvane-desktop" \
	  "$(DESTDIR)$(APPLICATIONS_DIR)/corvane.desktop"
