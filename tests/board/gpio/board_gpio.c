// SPDX-License-Identifier: GPL-2.0
/*
 * The board's two indicator lines for the test machine: a 16-line GPIO chip at base 256, so
 * that lines 269 and 270 exist under /sys/class/gpio as they do on the board. A line keeps
 * the last value written; there is no hardware behind it.
 */
#include <linux/bitops.h>
#include <linux/gpio/driver.h>
#include <linux/module.h>
#include <linux/spinlock.h>

static DEFINE_SPINLOCK(lock);
static unsigned long values;
static unsigned long outputs;

static int board_get_direction(struct gpio_chip *chip, unsigned int offset)
{
	return test_bit(offset, &outputs) ? GPIO_LINE_DIRECTION_OUT : GPIO_LINE_DIRECTION_IN;
}

static int board_direction_input(struct gpio_chip *chip, unsigned int offset)
{
	clear_bit(offset, &outputs);
	return 0;
}

static void board_set(struct gpio_chip *chip, unsigned int offset, int value)
{
	unsigned long flags;

	spin_lock_irqsave(&lock, flags);
	if (value)
		__set_bit(offset, &values);
	else
		__clear_bit(offset, &values);
	spin_unlock_irqrestore(&lock, flags);
}

static int board_direction_output(struct gpio_chip *chip, unsigned int offset, int value)
{
	board_set(chip, offset, value);
	set_bit(offset, &outputs);
	return 0;
}

static int board_get(struct gpio_chip *chip, unsigned int offset)
{
	return test_bit(offset, &values);
}

static struct gpio_chip chip = {
	.label = "kelvara-board",
	.owner = THIS_MODULE,
	.base = 256,
	.ngpio = 16,
	.get_direction = board_get_direction,
	.direction_input = board_direction_input,
	.direction_output = board_direction_output,
	.get = board_get,
	.set = board_set,
};

static int __init board_gpio_init(void)
{
	return gpiochip_add_data(&chip, NULL);
}

static void __exit board_gpio_exit(void)
{
	gpiochip_remove(&chip);
}

module_init(board_gpio_init);
module_exit(board_gpio_exit);
MODULE_DESCRIPTION("Indicator lines 256-271 of the Kelvara test machine");
MODULE_LICENSE("GPL");
