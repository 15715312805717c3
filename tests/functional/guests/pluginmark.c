// Raises one invalid-opcode exception from the global label
// plugin_mark_site and dies of SIGILL: the plug-in rows take the exception
// as a mark in the guest's time line (the plug-in watches that address).
int main(void)
{
    __asm__ volatile(".globl plugin_mark_site\nplugin_mark_site: ud2");
    return 0;
}
