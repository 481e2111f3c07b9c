# The two commands of the README: `make run` and `make test`. Both install what is
# missing (Debian packages), configure and build first. `make install` lays out the
# standard tree under PREFIX (default /usr/local; DESTDIR is honoured), `make package`
# builds the .deb in the build folder. `make fuzz` damages databases and recovers each
# (docs/fuzzing.md). A sanitizer build (CMAKE_FLAGS=-DROWMENDER_SANITIZE=ON) gets a build
# folder of its own, build-asan, so that it never turns the plain build into one.
CMAKE_FLAGS ?=
BUILD_DIR ?= $(if $(findstring ROWMENDER_SANITIZE=ON,$(CMAKE_FLAGS)),build-asan,build)
PREFIX ?=
FUZZ_SEED ?= 1
FUZZ_COUNT ?= 1000
FUZZ_FLAGS ?=

.PHONY: all deps configure build run demo test bench fuzz format clean install package

all: build

deps:
	./scripts/install-deps.sh

configure: deps
	cmake -S . -B $(BUILD_DIR) -G Ninja $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD_DIR)

run: build  ## starts the window program (needs a display)
	$(BUILD_DIR)/bin/rowmender

test: build
	cd $(BUILD_DIR) && QT_QPA_PLATFORM=offscreen ctest --output-on-failure --timeout 600

install: build
	cmake --install $(BUILD_DIR) $(if $(PREFIX),--prefix $(PREFIX))

package: build
	cmake --build $(BUILD_DIR) --target package

bench: build
	./bench/run.sh $(BUILD_DIR)

fuzz: configure  ## FUZZ_SEED, FUZZ_COUNT; more options in FUZZ_FLAGS (rowmender-fuzz --help)
	cmake --build $(BUILD_DIR) --target rowmender-fuzz
	$(BUILD_DIR)/bin/rowmender-fuzz --seed $(FUZZ_SEED) --count $(FUZZ_COUNT) $(FUZZ_FLAGS)

format:
	clang-format -i $$(git ls-files '*.cpp' '*.h')

clean:
	rm -rf $(BUILD_DIR)

demo: build
	./scripts/demo.sh $(BUILD_DIR)
