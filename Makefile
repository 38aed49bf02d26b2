# Shorthands for the scripts in scripts/ (the README's commands call those directly).
BUILD ?= build
export BUILD

.PHONY: run test demo bench clean
run:
	bash scripts/run.sh
test:
	bash scripts/test.sh
demo:
	bash scripts/install-deps.sh && cmake -S . -B $(BUILD) -G Ninja >/dev/null && \
	cmake --build $(BUILD) --target orvanta-backup-demo && $(BUILD)/tools/demo/orvanta-backup-demo
clean:
	rm -rf $(BUILD)
