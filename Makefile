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

# The folders go to the script in its environment, not through the shell, so a
# PREFIX holding blanks, quotes, "|" or "%" installs as written.
install-files uninstall: export CORVANE_BUILD_DIR = $(BUILD_DIR)
install-files uninstall: export CORVANE_BINDIR = $(BINDIR)
install-files uninstall: export CORVANE_APPLICATIONS_DIR = $(APPLICATIONS_DIR)
install-files uninstall: export CORVANE_DESTDIR = $(DESTDIR)
# make expands a "$" in a PREFIX it is given (on the command line or from the
# environment), so the files would go elsewhere; the script refuses such a PREFIX
# with the text as given.
install-files uninstall: export CORVANE_PREFIX_AS_GIVEN = $(if $(filter command line environment,$(origin PREFIX)),$(value PREFIX))

# The files alone, from an existing build.
install-files:
	bash scripts/install-files.sh install

uninstall:
	bash scripts/install-files.sh uninstall
