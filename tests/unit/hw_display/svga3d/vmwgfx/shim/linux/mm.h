/* See linux/kernel.h of this directory. */
#include <linux/kernel.h>
