# Two entry points for a newcomer: `make run` and `make test`. Both install what is missing.
BUILD ?= build
CMAKE_FLAGS ?=

.PHONY: deps configure run demo test bench screenshots clean

deps:
	@bash scripts/install-deps.sh

configure: deps
	@cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS) >/dev/null

run: configure
	cmake --build $(BUILD) --target orvanta-backup
	$(BUILD)/src/orvanta-backup

test: configure
	cmake --build $(BUILD)
	ctest --test-dir $(BUILD) --output-on-failure -j2

clean:
	rm -rf $(BUILD)
