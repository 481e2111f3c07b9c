# The two commands of the README: `make run` and `make test`. Both install what is
# missing (Debian packages), configure and build first.
BUILD_DIR ?= build
CMAKE_FLAGS ?=

.PHONY: all deps configure build run demo test bench format clean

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

bench: build
	./bench/run.sh $(BUILD_DIR)

format:
	clang-format -i $$(git ls-files '*.cpp' '*.h')

clean:
	rm -rf $(BUILD_DIR)

demo: build
	./scripts/demo.sh $(BUILD_DIR)
